// relocation_test.cpp: the relocation proof and the rebinding of an unfinished publication, on real working copies.
#include "pkg/commit/relocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/transaction.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using detail::relocationRead;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

constexpr const char* kRepoID = "repo-1";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void PutFile(const fs::path& p, const std::string& bytes) {
  ASSERT_THAT(base::MakeDirs(p.parent_path()), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(p, bytes), IsOk());
}

// Every file under a folder with its bytes: what a refusal must leave alone.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out[it->path().string()] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[it->path().string()] = Slurp(it->path());
    }
  }
  return out;
}

// A real checkout at <tmp>/old/wc with an unfinished publication in its
// journal, to be moved to <tmp>/new/wc. Public: the case tables edit it.
class RelocationTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_.emplace(std::move(*repo));
    const std::string base = base::CleanPath(fs::canonical(repo_->dir()).string());
    oldRoot_ = base + "/old/wc";
    newRoot_ = base + "/new/wc";
    ASSERT_THAT(base::MakeDirs(fs::path(base) / "old"), IsOk());
    ASSERT_THAT(base::MakeDirs(fs::path(base) / "new"), IsOk());
    ASSERT_THAT(repo_->Checkout(oldRoot_), IsOk());
    ASSERT_THAT(base::MakeDirs(fs::path(oldRoot_) / ".tavrel" / "commit_cache"), IsOk());
    current_ = Intent(kPhaseAttempting);
    previous_ = Intent(kPhaseDone);
    WriteJournal(oldRoot_, "transaction.json", current_);
    WriteJournal(oldRoot_, "previous-transaction.json", previous_);
    WriteWriter(oldRoot_, std::string(kNativeWriterSchema) + "\n" + current_.id + "\n");
  }

  std::string url() const { return repo_->url(); }

  CommitIntent Intent(const char* phase) const {
    CommitIntent in;
    in.id = base::Uuid::NewRandom().String();
    in.repo_url = url();
    in.repo_id = kRepoID;
    in.wc = oldRoot_;
    in.phase = phase;
    in.first_revision = 1;
    in.revision = std::string_view(phase) == kPhaseDone ? 1 : 0;
    in.comment = "<release & notes>";
    in.paths = {"a.txt", "docs"};
    return in;
  }

  static fs::path Journal(const std::string& root, const std::string& name) {
    return fs::path(root) / ".tavrel" / "commit_cache" / name;
  }
  static void WriteJournal(const std::string& root, const std::string& name, const CommitIntent& in) {
    PutFile(Journal(root, name), EncodeIntent(in));
  }
  static void WriteWriter(const std::string& root, const std::string& bytes) {
    PutFile(fs::path(root) / kNativeWriterRecord, bytes);
  }

  base::Result<std::string> Proof(const std::string& root) {
    return PublicationRelocationProof(root, oldRoot_, newRoot_, kRepoID, url());
  }
  base::Status Rebind(const std::string& proof) {
    return RebindRelocatedPublication(oldRoot_, newRoot_, kRepoID, url(), proof);
  }
  void Move() { fs::rename(oldRoot_, newRoot_); }

  static fs::path Archive(const std::string& root, const std::string& proof, const std::string& name) {
    return Journal(root, "relocated-" + proof + "-" + name);
  }

  std::optional<svntest::Repo> repo_;
  std::string oldRoot_, newRoot_;
  CommitIntent current_, previous_;
};

// The whole move: the proof taken at the old root is found at the new one,
// the journals name the new root afterwards (and nothing else changed), each
// original is kept byte for byte, and the journal validates at its new root.
TEST_F(RelocationTest, MoveThenRebindKeepsProofAndOriginals) {
  auto before = Proof(oldRoot_);
  ASSERT_THAT(before, IsOk());
  ASSERT_EQ(before->size(), 64u);
  const std::string currentBytes = Slurp(Journal(oldRoot_, "transaction.json"));
  const std::string previousBytes = Slurp(Journal(oldRoot_, "previous-transaction.json"));

  Move();
  auto after = Proof(newRoot_);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(*after, *before);
  ASSERT_THAT(Rebind(*before), IsOk());

  EXPECT_EQ(Slurp(Archive(newRoot_, *before, "transaction.json")), currentBytes);
  EXPECT_EQ(Slurp(Archive(newRoot_, *before, "previous-transaction.json")), previousBytes);
  for (const auto& [name, original] : std::vector<std::pair<std::string, CommitIntent>>{
           {"transaction.json", current_}, {"previous-transaction.json", previous_}}) {
    SCOPED_TRACE(name);
    auto read = ReadIntentRecord(Journal(newRoot_, name), url(), kRepoID, newRoot_);
    ASSERT_THAT(read, IsOk());
    ASSERT_TRUE(read->has_value());
    CommitIntent want = original;
    want.wc = newRoot_;
    EXPECT_EQ(ToJSON(**read), ToJSON(want));
    // Members in name order, two-space indentation, html characters escaped.
    const std::string text = Slurp(Journal(newRoot_, name));
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"comment\": \"\\u003crelease \\u0026 notes\\u003e\",\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\n  \"wc\": \"" + newRoot_ + "\"\n}\n"));
  }

  auto again = Proof(newRoot_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *before);

  // A second rebinding finds everything done and changes nothing.
  const auto done = Files(fs::path(newRoot_) / ".tavrel");
  ASSERT_THAT(Rebind(*before), IsOk());
  EXPECT_EQ(Files(fs::path(newRoot_) / ".tavrel"), done);
}

// The proof is the SHA-256 of a compact object in name order: each journal
// with "wc" as the old root, and the writer record in base64 (null when
// there is none). Computed here from the journal record itself.
TEST_F(RelocationTest, ProofIsDigestOfJournalsAndWriterRecord) {
  const std::string writer = std::string(kNativeWriterSchema) + "\n" + current_.id + "\n";
  auto entry = [&](CommitIntent in) {
    in.wc = oldRoot_;
    return nlohmann::json::parse(EncodeIntent(in));
  };
  // No comment: the reference encoder does not escape html characters.
  current_.comment.clear();
  previous_.comment.clear();
  WriteJournal(oldRoot_, "transaction.json", current_);
  WriteJournal(oldRoot_, "previous-transaction.json", previous_);

  nlohmann::json want = {{"transaction.json", entry(current_)},
                         {"previous-transaction.json", entry(previous_)},
                         {"native_writer", base::json::Base64Encode(writer)}};
  auto proof = Proof(oldRoot_);
  ASSERT_THAT(proof, IsOk());
  EXPECT_EQ(*proof, base::Sha256Hex(want.dump()));

  ASSERT_EQ(::unlink((fs::path(oldRoot_) / kNativeWriterRecord).c_str()), 0);
  ASSERT_EQ(::unlink(Journal(oldRoot_, "previous-transaction.json").c_str()), 0);
  nlohmann::json bare = {{"transaction.json", entry(current_)}, {"native_writer", nullptr}};
  proof = Proof(oldRoot_);
  ASSERT_THAT(proof, IsOk());
  EXPECT_EQ(*proof, base::Sha256Hex(bare.dump()));
}

// A rebinding stopped after its first archive completes on the next call;
// so does one that rewrote a journal and stopped before the next.
TEST_F(RelocationTest, InterruptedRebindingCompletes) {
  auto proof = Proof(oldRoot_);
  ASSERT_THAT(proof, IsOk());
  const std::string currentBytes = Slurp(Journal(oldRoot_, "transaction.json"));
  const std::string previousBytes = Slurp(Journal(oldRoot_, "previous-transaction.json"));
  Move();
  // Archive written, journal still naming the old root.
  PutFile(Archive(newRoot_, *proof, "transaction.json"), currentBytes);
  ASSERT_THAT(Rebind(*proof), IsOk());
  const auto done = Files(fs::path(newRoot_) / ".tavrel");

  // The first journal rebound, the second back as it was without its archive.
  PutFile(Journal(newRoot_, "previous-transaction.json"), previousBytes);
  ASSERT_EQ(::unlink(Archive(newRoot_, *proof, "previous-transaction.json").c_str()), 0);
  ASSERT_THAT(Rebind(*proof), IsOk());
  EXPECT_EQ(Files(fs::path(newRoot_) / ".tavrel"), done);
  EXPECT_EQ(Slurp(Archive(newRoot_, *proof, "transaction.json")), currentBytes);
}

// The archive must be the journal's own original: every mismatch is refused
// and leaves the files as they were.
TEST_F(RelocationTest, ArchiveMismatchesAreRefused) {
  struct Case {
    const char* name;
    // The journals of the moved working copy, before the proof is taken.
    std::function<void(RelocationTest&)> journals;
    // The archive beside them, named with that proof.
    std::function<void(RelocationTest&, const std::string& proof)> archive;
    const char* want;
    // The journal refused; one refused after an earlier one keeps that
    // earlier journal rebound (the next attempt reuses it).
    std::string journal = "transaction.json";
  };
  const std::vector<Case> cases = {
      {"journal has a member its archive lacks",
       [](RelocationTest& t) {
         auto v = nlohmann::ordered_json::parse(EncodeIntent(t.current_));
         v["extra"] = 1;
         PutFile(Journal(t.newRoot_, "transaction.json"), v.dump(2));
       },
       [](RelocationTest& t, const std::string& proof) {
         PutFile(Archive(t.newRoot_, proof, "transaction.json"), EncodeIntent(t.current_));
       },
       "relocation archive differs from publication"},
      {"archive names another source", nullptr,
       [](RelocationTest& t, const std::string& proof) {
         CommitIntent other = t.current_;
         other.wc = "/elsewhere/wc";
         PutFile(Archive(t.newRoot_, proof, "transaction.json"), EncodeIntent(other));
       },
       "relocation archive source differs"},
      {"archive of the previous journal differs", nullptr,
       [](RelocationTest& t, const std::string& proof) {
         CommitIntent other = t.previous_;
         other.revision = 7;
         PutFile(Archive(t.newRoot_, proof, "previous-transaction.json"), EncodeIntent(other));
       },
       "relocation archive differs from publication", "previous-transaction.json"},
      {"journal already names the new root, no archive",
       [](RelocationTest& t) {
         CommitIntent moved = t.current_;
         moved.wc = t.newRoot_;
         WriteJournal(t.newRoot_, "transaction.json", moved);
       },
       nullptr, "rebound publication lacks original archive"},
      {"archive that is not an object", nullptr,
       [](RelocationTest& t, const std::string& proof) {
         PutFile(Archive(t.newRoot_, proof, "transaction.json"), "[1]");
       },
       "json: value is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (HasFatalFailure()) return;
    auto before = Proof(oldRoot_);
    ASSERT_THAT(before, IsOk());
    Move();
    if (c.journals) c.journals(*this);
    auto proof = Proof(newRoot_);
    ASSERT_THAT(proof, IsOk());
    if (c.archive) c.archive(*this, *proof);
    auto ofJournal = [&] {
      auto files = Files(fs::path(newRoot_) / ".tavrel");
      std::erase_if(files, [&](const auto& f) {
        const std::string base = fs::path(f.first).filename().string();
        return base != c.journal && base != "relocated-" + *proof + "-" + c.journal;
      });
      return files;
    };
    const auto files = ofJournal();
    EXPECT_THAT(Rebind(*proof), FailsWith(c.want));
    EXPECT_EQ(ofJournal(), files);
  }
}

// Everything the inspection refuses, each on a freshly moved working copy,
// at the new root (proof and rebinding alike) with the files left alone.
TEST_F(RelocationTest, InspectionRefusals) {
  struct Case {
    const char* name;
    std::function<void(RelocationTest&)> prepare;  // on the moved working copy
    const char* want;
  };
  auto journal = [](std::function<void(CommitIntent&)> edit) {
    return [edit](RelocationTest& t) {
      CommitIntent in = t.current_;
      edit(in);
      WriteJournal(t.newRoot_, "transaction.json", in);
    };
  };
  auto writer = [](std::function<std::string(RelocationTest&)> bytes) {
    return [bytes](RelocationTest& t) { WriteWriter(t.newRoot_, bytes(t)); };
  };
  const std::string head = std::string(kNativeWriterSchema) + "\n";
  const std::vector<Case> cases = {
      {"pending file release", [](RelocationTest& t) { PutFile(StateDir(t.newRoot_) / kFileReleaseJournal, "{}"); },
       "receipted local mutation prevents publication relocation"},
      {"pending remote tree move", [](RelocationTest& t) { PutFile(StateDir(t.newRoot_) / kRemoteTreeJournal, "{}"); },
       "receipted local mutation prevents publication relocation"},
      {"pending remote file deletion",
       [](RelocationTest& t) { PutFile(StateDir(t.newRoot_) / kRemoteFileDeleteJournal, "{}"); },
       "receipted local mutation prevents publication relocation"},
      {"no journal", [](RelocationTest& t) { ASSERT_EQ(::unlink(Journal(t.newRoot_, "transaction.json").c_str()), 0); },
       "missing unfinished publication"},
      {"no journal folder",
       [](RelocationTest& t) { fs::remove_all(fs::path(t.newRoot_) / ".tavrel" / "commit_cache"); },
       "publication relocation metadata parent is not plain"},
      {"journal folder through a link",
       [](RelocationTest& t) {
         const fs::path dir = fs::path(t.newRoot_) / ".tavrel" / "commit_cache";
         fs::rename(dir, fs::path(t.newRoot_) / "real_cache");
         fs::create_directory_symlink("../real_cache", dir);
       },
       "publication relocation metadata parent is not plain"},
      {"journal is a link",
       [](RelocationTest& t) {
         const fs::path j = Journal(t.newRoot_, "transaction.json");
         fs::rename(j, fs::path(t.newRoot_) / "real.json");
         fs::create_symlink("../../real.json", j);
       },
       "invalid publication relocation metadata"},
      {"journal is a folder",
       [](RelocationTest& t) {
         ASSERT_EQ(::unlink(Journal(t.newRoot_, "transaction.json").c_str()), 0);
         fs::create_directory(Journal(t.newRoot_, "transaction.json"));
       },
       "invalid publication relocation metadata"},
      {"svn metadata through a link",
       [](RelocationTest& t) {
         const fs::path svn = fs::path(t.newRoot_) / ".svn";
         fs::rename(svn, fs::path(t.newRoot_) / "real_svn");
         fs::create_directory_symlink("real_svn", svn);
       },
       "publication relocation metadata parent is not plain"},
      {"journal of another working copy", journal([](CommitIntent& in) { in.wc = "/elsewhere/wc"; }),
       "publication belongs to another working copy"},
      {"journal without a root",
       [](RelocationTest& t) {
         auto v = nlohmann::ordered_json::parse(EncodeIntent(t.current_));
         v["wc"] = 5;
         PutFile(Journal(t.newRoot_, "transaction.json"), v.dump());
       },
       "publication belongs to another working copy"},
      {"journal that is not an object",
       [](RelocationTest& t) { PutFile(Journal(t.newRoot_, "transaction.json"), "[]"); },
       "json: value is not an object"},
      {"journal of another schema", journal([](CommitIntent& in) { in.schema = "tavrel.other/v1"; }),
       "invalid relocation publication: commit intent identity mismatch"},
      {"unfinished journal of another repository", journal([](CommitIntent& in) { in.repo_id = "repo-2"; }),
       "invalid relocation publication: unfinished commit intent identity mismatch"},
      {"finished previous journal of another repository",
       [](RelocationTest& t) {
         CommitIntent in = t.previous_;
         in.repo_url = "file:///other";
         WriteJournal(t.newRoot_, "previous-transaction.json", in);
       },
       "publication repository differs"},
      {"finished journal", journal([](CommitIntent& in) {
         in.phase = kPhaseDone;
         in.revision = 1;
       }),
       "publication no longer requires relocation"},
      {"writer of an unknown transaction",
       writer([head](RelocationTest&) { return head + base::Uuid::NewRandom().String() + "\n"; }),
       "unproven native publication owner"},
      {"writer record without its final line feed", writer([head](RelocationTest& t) { return head + t.current_.id; }),
       "unproven native publication owner"},
      {"writer record of another schema",
       writer([](RelocationTest& t) { return "tavrel.native-writer/v2\n" + t.current_.id + "\n"; }),
       "unproven native publication owner"},
      {"writer record with only its schema", writer([head](RelocationTest&) { return head; }),
       "unproven native publication owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (HasFatalFailure()) return;
    auto before = Proof(oldRoot_);
    ASSERT_THAT(before, IsOk());
    Move();
    c.prepare(*this);
    if (HasFatalFailure()) return;
    const auto files = Files(newRoot_);
    EXPECT_THAT(Proof(newRoot_), FailsWith(c.want));
    EXPECT_THAT(Rebind(*before), FailsWith(c.want));
    EXPECT_EQ(Files(newRoot_), files);
  }
}

// Writer records that the journals own, or that name no owner, are proven.
TEST_F(RelocationTest, WriterRecordsOfTheJournalsAreAccepted) {
  const std::string head = std::string(kNativeWriterSchema) + "\n";
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>(RelocationTest&)>>> cases = {
      {"current transaction", [head](RelocationTest& t) { return head + t.current_.id + "\n"; }},
      {"previous transaction", [head](RelocationTest& t) { return head + t.previous_.id + "\n"; }},
      {"empty record", [](RelocationTest&) { return std::string(); }},
      {"no record", [](RelocationTest&) { return std::nullopt; }},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    if (HasFatalFailure()) return;
    if (auto bytes = record(*this)) {
      WriteWriter(oldRoot_, *bytes);
    } else {
      ASSERT_EQ(::unlink((fs::path(oldRoot_) / kNativeWriterRecord).c_str()), 0);
    }
    auto before = Proof(oldRoot_);
    ASSERT_THAT(before, IsOk());
    Move();
    EXPECT_THAT(Rebind(*before), IsOk());
  }
}

// Roots and proofs the rebinding cannot work with; a journal that changed
// since the proof was taken.
TEST_F(RelocationTest, RootsAndProofsAreChecked) {
  auto proof = Proof(oldRoot_);
  ASSERT_THAT(proof, IsOk());
  struct RootCase {
    const char* name;
    std::string root, source, target;
  };
  const std::vector<RootCase> roots = {
      {"relative root", "old/wc", "old/wc", newRoot_},
      {"unclean source", oldRoot_, oldRoot_ + "/", newRoot_},
      {"unclean target", oldRoot_, oldRoot_, newRoot_ + "/../wc"},
      {"same source and target", oldRoot_, oldRoot_, oldRoot_},
      {"root of neither", "/third/wc", oldRoot_, newRoot_},
  };
  for (const RootCase& c : roots) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(PublicationRelocationProof(c.root, c.source, c.target, kRepoID, url()),
                FailsWith("invalid publication relocation roots"));
  }
  // At the old root, a journal that already names the new root is not this
  // working copy's.
  CommitIntent moved = current_;
  moved.wc = newRoot_;
  WriteJournal(oldRoot_, "transaction.json", moved);
  EXPECT_THAT(Proof(oldRoot_), FailsWith("publication belongs to another working copy"));
  WriteJournal(oldRoot_, "transaction.json", current_);

  Move();
  EXPECT_THAT(Rebind(""), FailsWith("missing private relocation proof"));
  EXPECT_THAT(Rebind(proof->substr(1)), FailsWith("missing private relocation proof"));
  EXPECT_THAT(Rebind(std::string(64, '0')), FailsWith("publication changed after relocation snapshot"));
  CommitIntent changed = current_;
  changed.paths.push_back("b.txt");
  WriteJournal(newRoot_, "transaction.json", changed);
  const auto files = Files(newRoot_);
  EXPECT_THAT(Rebind(*proof), FailsWith("publication changed after relocation snapshot"));
  EXPECT_EQ(Files(newRoot_), files);
}

// The reader of one metadata file.
TEST(RelocationRead, ReadsOnlyPlainFilesInsideTheRoot) {
  tavrel::testing::TempDir tmp;
  const std::string root = base::CleanPath(fs::canonical(tmp.path()).string()) + "/wc";
  ASSERT_THAT(base::MakeDirs(fs::path(root) / "meta"), IsOk());
  PutFile(fs::path(root) / "meta" / "small", "12345");
  PutFile(fs::path(root) / "top", "x");
  ASSERT_EQ(::mkfifo((fs::path(root) / "meta" / "fifo").c_str(), 0600), 0);

  auto small = relocationRead(root, "meta/small", 5);
  ASSERT_THAT(small, IsOk());
  EXPECT_EQ(small->value_or("none"), "12345");
  auto top = relocationRead(root, "top", 1);
  ASSERT_THAT(top, IsOk());
  EXPECT_EQ(top->value_or("none"), "x");
  auto missing = relocationRead(root, "meta/none", 5);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());

  EXPECT_THAT(relocationRead(root, "meta/small", 4), FailsWith("invalid publication relocation metadata"));
  const std::vector<std::pair<std::string, const char*>> refusals = {
      {"meta/fifo", "invalid publication relocation metadata"},
      {"meta", "invalid publication relocation metadata"},
      {"absent/file", "publication relocation metadata parent is not plain"},
      {"top/file", "publication relocation metadata parent is not plain"},
      {"../outside", "metadata escaped relocation root"},
  };
  for (const auto& [rel, want] : refusals) {
    SCOPED_TRACE(rel);
    EXPECT_THAT(relocationRead(root, rel, 1024), FailsWith(want));
  }
}

}  // namespace
}  // namespace tavrel::commit
