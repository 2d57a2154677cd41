// tree_file.cpp: the anchor tree file, its strict load and its save.
#include "pkg/anchortree/tree_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchortree {

namespace json = base::json;
namespace ag = anchorguard;

namespace {

// Words a type error the same way for nodes and trees, for example: remote tree: node member
// "Size" must be a signed 64-bit integer.
base::Error Member(std::string_view what, std::string_view key, std::string_view kind) {
  return base::Error::New("remote tree: " + std::string(what) + " member \"" + std::string(key) + "\" must be " +
                          std::string(kind));
}

base::Error Unknown(std::string_view what, std::string_view key) {
  return base::Error::New("remote tree: unknown " + std::string(what) + " member \"" + std::string(key) + "\"");
}

// A null leaves the member at its default, just as a missing key does; a wrong type or an unknown
// key is an error. Only the shape is checked here: a node without a Kind decodes and is refused
// later by ValidateAnchorRemoteNodes.
base::Status DecodeNode(const json::Value& v, AnchorRemoteNode& n) {
  if (!v.is_object()) return base::Fail("remote tree: node is not an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& val = it.value();
    if (key == "Path" || key == "Kind" || key == "identity") {
      if (val.is_null()) continue;
      if (!val.is_string()) return base::Fail(Member("node", key, "a string"));
      (key == "Path" ? n.Path : key == "Kind" ? n.Kind : n.Identity) = val.get_ref<const std::string&>();
    } else if (key == "Size") {
      if (val.is_null()) continue;
      // JSON integers may be stored as unsigned, and one above INT64_MAX would turn negative in
      // the conversion below. 9223372036854775807 passes and 9223372036854775808 does not;
      // negative values such as -1 are fine.
      if (!val.is_number_integer() || (val.is_number_unsigned() && val.get<uint64_t>() > INT64_MAX)) {
        return base::Fail(Member("node", key, "a signed 64-bit integer"));
      }
      n.Size = val.get<int64_t>();
    } else {
      return base::Fail(Unknown("node", key));
    }
  }
  return base::Ok();
}

// Follows the same rules as DecodeNode for null, missing, wrong and unknown members. It does not
// judge whether the tree belongs to a record; that is left to Bound.
base::Result<AnchorRemoteTree> DecodeTree(const json::Value& v) {
  if (!v.is_object()) return base::Fail("remote tree: value is not an object");
  AnchorRemoteTree t;
  // A document without a revision must fail the binding check.
  t.Revision = -1;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& val = it.value();
    if (key == "projection" || key == "schema" || key == "operation" || key == "url") {
      if (val.is_null()) continue;
      if (!val.is_string()) return base::Fail(Member("tree", key, "a string"));
      // Picks the target by reference, so one branch with one type check serves all four text
      // members.
      std::string& out = key == "projection"  ? t.Projection
                         : key == "schema"    ? t.Schema
                         : key == "operation" ? t.Operation
                                              : t.URL;
      out = val.get_ref<const std::string&>();
    } else if (key == "root") {
      if (val.is_null()) continue;
      t.Root = TAVREL_TRY_WRAP(ag::AnchorReleaseFileIDFromJSON(val), "remote tree");
    } else if (key == "revision") {
      if (val.is_null()) continue;
      if (!val.is_number_integer() || (val.is_number_unsigned() && val.get<uint64_t>() > INT64_MAX)) {
        return base::Fail(Member("tree", key, "a signed 64-bit integer"));
      }
      t.Revision = val.get<int64_t>();
    } else if (key == "nodes") {
      // A null is how EncodeAnchorRemoteTree writes an empty list, so it must stay valid.
      if (val.is_null()) continue;
      if (!val.is_array()) return base::Fail(Member("tree", key, "an array"));
      // The nodes are made first and filled in place, which avoids a copy of each. The first bad
      // node ends the decoding and the partly filled tree is dropped.
      t.Nodes.resize(val.size());
      for (size_t i = 0; i < val.size(); ++i) TAVREL_TRY(DecodeNode(val[i], t.Nodes[i]));
    } else {
      return base::Fail(Unknown("tree", key));
    }
  }
  return t;
}

// Reads through the open descriptor and not by path, so the bytes belong to the file whose stat is
// in info().
base::Result<std::string> ReadPinned(const ag::AnchorReleasePinnedFile& pinned) {
  // Refuses by the recorded size before memory of that size is reserved. The check in the loop is
  // still needed for a file that grows after the stat.
  if (pinned.info().stat.size > kTreeFileMaxBytes) return base::Fail(std::string(kErrTreeTooLarge));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(pinned.info().stat.size));
  std::vector<char> buf(1 << 16);
  // Reading stops one chunk past the cap, so a file that grew shows.
  for (off_t at = 0;;) {
    // The offset is passed on each call, so the read doesn't depend on the descriptor's own
    // position, and an interrupted call is simply repeated at the same place.
    ssize_t n = ::pread(pinned.fd(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", pinned.path().string(), errno));
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    at += n;
    if (static_cast<int64_t>(bytes.size()) > kTreeFileMaxBytes) return base::Fail(std::string(kErrTreeTooLarge));
  }
  return bytes;
}

// Ties a tree to this record and this root folder. The default revision of -1 from DecodeTree
// fails here, and revision 0 is accepted only with an empty node list.
bool Bound(const AnchorRemoteTree& t, const AnchorReleaseFileID& root, const localrepo::Record& record) {
  return t.Schema == kTreeSchema && t.Operation == record.OperationID && t.URL == record.RepoURL && t.Root == root &&
         t.Revision >= 0 && (t.Revision != 0 || t.Nodes.empty());
}

}  // namespace

// The member names must match those DecodeTree and DecodeNode accept, since unknown ones are
// refused on load. A new member therefore has to be added on both sides.
base::Result<std::string> EncodeAnchorRemoteTree(const AnchorRemoteTree& tree) {
  json::Value v = json::Value::object();
  // Left out when empty; the decoder then keeps its default for the missing member.
  if (!tree.Projection.empty()) v["projection"] = tree.Projection;
  v["schema"] = tree.Schema;
  v["operation"] = tree.Operation;
  v["url"] = tree.URL;
  v["root"] = ag::AnchorReleaseFileIDJSON(tree.Root);
  v["revision"] = tree.Revision;
  // An empty list is written as null and not as [], and the decoder turns both into no nodes.
  if (tree.Nodes.empty()) {
    v["nodes"] = nullptr;
  } else {
    json::Value nodes = json::Value::array();
    nodes.get_ref<json::Value::array_t&>().reserve(tree.Nodes.size());
    for (const auto& n : tree.Nodes) {
      json::Value node = json::Value::object();
      node["Path"] = n.Path;
      node["Kind"] = n.Kind;
      node["Size"] = n.Size;
      node["identity"] = n.Identity;
      nodes.push_back(std::move(node));
    }
    v["nodes"] = std::move(nodes);
  }
  std::string bytes;
  try {
    bytes = json::Encode(v);
  } catch (const std::exception&) {
    return base::Fail(std::string(kErrEncodingFailed));
  }
  // The same cap as on loading, so a tree whose file would later be refused for its size is never
  // written.
  if (static_cast<int64_t>(bytes.size()) > kTreeFileMaxBytes) return base::Fail(std::string(kErrEncodingFailed));
  return bytes;
}

// Accepts one JSON value of the right shape within the size cap. Binding and node rules are not
// checked here, so callers that need them go through the load functions.
base::Result<AnchorRemoteTree> DecodeAnchorRemoteTree(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kTreeFileMaxBytes) return base::Fail(std::string(kErrTreeTooLarge));
  // With duplicate keys allowed, a second "revision" or "nodes" could quietly replace the first.
  auto v = json::Decode(bytes, {.max_bytes = static_cast<size_t>(kTreeFileMaxBytes), .reject_duplicate_keys = true});
  if (!v) {
    // Matches the decoder's message by its exact text, so a change of that wording would let the
    // general error through in place of kErrTrailingData.
    if (v.error().Message() == "json: trailing data after value") return base::Fail(std::string(kErrTrailingData));
    return base::Fail(v.error());
  }
  return DecodeTree(*v);
}

std::filesystem::path AnchorTreeFilePath(const localrepo::Record& record) {
  return std::filesystem::path(record.LocalPath) / kMetadataFolderName / kTreeFileName;
}

base::Result<AnchorRemoteTree> LoadAnchorRemoteTree(winlayer::cloudfiles::Platform& platform,
                                                    const AnchorReleaseFileID& root, const localrepo::Record& record,
                                                    AnchorRemoteTree* decoded) {
  return LoadAnchorRemoteTreeAt(platform, root, AnchorTreeFilePath(record), record, decoded);
}

// Opens, reads, decodes, then checks the binding and last the nodes, so a tree of another record
// reports a changed binding even if its nodes are bad too.
base::Result<AnchorRemoteTree> LoadAnchorRemoteTreeAt(winlayer::cloudfiles::Platform& platform,
                                                      const AnchorReleaseFileID& root,
                                                      const std::filesystem::path& path,
                                                      const localrepo::Record& record, AnchorRemoteTree* decoded) {
  auto pinned = TAVREL_TRY(ag::OpenAnchorReleaseFile(platform, path, false));
  auto bytes = ReadPinned(pinned);
  // Closed before the read result is looked at, so that both outcomes close it.
  base::IgnoreError(pinned.Close(), "a file opened for reading has nothing to lose at its close");
  if (!bytes) return base::Fail(bytes.error());
  AnchorRemoteTree tree = TAVREL_TRY(DecodeAnchorRemoteTree(*bytes));
  // Filled before the binding check, so the caller can see what the file holds even when the call
  // fails with kErrBindingChanged or on the nodes. If reading or decoding fails it is left
  // untouched.
  if (decoded) *decoded = tree;
  if (!Bound(tree, root, record)) return base::Fail(std::string(kErrBindingChanged));
  TAVREL_TRY(ValidateAnchorRemoteNodes(tree.Nodes));
  return tree;
}

// Opens the file on each call but reads and decodes it only when the path or the stat of the
// opened file differs from the last success. The node validation is skipped with it, as a kept
// tree has already passed.
base::Result<std::shared_ptr<const AnchorRemoteTree>> LoadAnchorRemoteTreeCached(
    winlayer::cloudfiles::Platform& platform, const AnchorReleaseFileID& root, const localrepo::Record& record,
    AnchorRemoteTreeCache& cache) {
  const std::filesystem::path path = AnchorTreeFilePath(record);
  // Takes the tree out of the cache at once, and only a successful end puts it back. After any
  // failure the next call reads the file again.
  std::shared_ptr<const AnchorRemoteTree> kept = std::move(cache.tree);
  cache.tree.reset();
  auto pinned = TAVREL_TRY(ag::OpenAnchorReleaseFile(platform, path, false));
  const winlayer::FileStat& st = pinned.info().stat;
  // Copies the values before the file is closed. The inode shows a file that was replaced by a
  // rename, while size and times show one that was rewritten in place.
  const AnchorRemoteTreeCache::Seen seen{st.dev,        st.inode,     st.size,      st.mtime_sec,
                                         st.mtime_nsec, st.ctime_sec, st.ctime_nsec};
  if (!kept || cache.path != path || cache.seen != seen) {
    // Lets go of the old tree before the new one is decoded, so the cache doesn't keep two large
    // lists alive at a time.
    kept.reset();
    auto bytes = ReadPinned(pinned);
    base::IgnoreError(pinned.Close(), "a file opened for reading has nothing to lose at its close");
    if (!bytes) return base::Fail(bytes.error());
    AnchorRemoteTree tree = TAVREL_TRY(DecodeAnchorRemoteTree(*bytes));
    if (!Bound(tree, root, record)) return base::Fail(std::string(kErrBindingChanged));
    TAVREL_TRY(ValidateAnchorRemoteNodes(tree.Nodes));
    kept = std::make_shared<const AnchorRemoteTree>(std::move(tree));
  } else {
    base::IgnoreError(pinned.Close(), "a file opened for reading has nothing to lose at its close");
  }
  // The record or the root's binding may have changed while the file did not.
  if (!Bound(*kept, root, record)) return base::Fail(std::string(kErrBindingChanged));
  // Path, stat and tree are stored together, after all checks, so the stat always describes the
  // tree beside it.
  cache.path = path;
  cache.seen = seen;
  cache.tree = kept;
  // The caller shares a read-only tree, which stays valid even after the cache moves on to a newer
  // one.
  return kept;
}

base::Status SaveAnchorRemoteTree(winlayer::cloudfiles::Platform& platform, const localrepo::Record& record,
                                  const AnchorRemoteTree& tree) {
  return SaveAnchorRemoteTreeAt(platform, AnchorTreeFilePath(record), record, tree);
}

// Neither the binding nor the nodes are checked here. The tree has to match the record and the
// root folder already, or the next load will refuse it.
base::Status SaveAnchorRemoteTreeAt(winlayer::cloudfiles::Platform& platform, const std::filesystem::path& path,
                                    const localrepo::Record& record, const AnchorRemoteTree& tree) {
  // The metadata folder and every folder above it stay where they are
  // while the temporary file is written and renamed.
  auto guards = TAVREL_TRY(ag::GuardAnchorReleaseDirectories(platform, path.parent_path().string(), record.LocalPath));
  // Encoding comes before the write, so a tree that can't be encoded leaves the existing file as
  // it was.
  const std::string bytes = TAVREL_TRY(EncodeAnchorRemoteTree(tree));
  base::Status written = base::WriteFileAtomic(path, bytes, base::StateFileStyle(".anchor-tree-", ""));
  // The guards are closed whether or not the write worked. If both fail, the write's error is the
  // one returned; a failed close alone still makes the save fail.
  base::Status closed = ag::CloseAnchorReleaseGuards(guards);
  if (!written) return written;
  return closed;
}

}  // namespace tavrel::anchortree
