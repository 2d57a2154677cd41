// test_support.hpp: bundles packed by real tools, a real distribution
// repository, the fetcher that reads it, and a tar writer for the archives
// no ordinary tool writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/nativeruntime/files.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/clientupdate/stager.hpp"

namespace tavrel::clientupdate::testsupport {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Runs a program to its end and fails the test unless it exits with 0.
inline std::string Tool(const std::vector<std::string>& argv) {
  const auto r = tavrel::testing::RunTool(argv);
  EXPECT_TRUE(r.exit.exited && r.exit.code == 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
  return r.out;
}

// A folder's files as name -> content, for laying out a bundle.
using Files = std::map<std::string, std::string>;

inline void Lay(const fs::path& root, const Files& files) {
  for (const auto& [name, data] : files) {
    WriteFile(root / name, data);
    if (name.starts_with("bin/")) fs::permissions(root / name, fs::perms(0755));
  }
}

// The program files of one release (each file's bytes name the release).
inline Files ReleaseFiles(const std::string& release, bool with_cfapi = true) {
  Files f = {
      {"VERSION", release + "\n"},
      {"SHA256SUMS", "sums of " + release + "\n"},
      {"bin/tavrel", "daemon " + release},
      {"bin/tavrel-gui", "gui " + release},
      {"bin/tavrel-launch", "launcher " + release},
      {"autostart/start-tavrel.sh", "#!/bin/sh\n# " + release + "\n"},
      {"autostart/tavrel.desktop", "[Desktop Entry]\nName=" + release + "\n"},
  };
  if (with_cfapi) f["bin/tavrel-cfapi"] = "cfapi " + release;
  return f;
}

// The files of a valid Linux runtime and its inventory, laid out under
// bin/native-svn/<id> of a bundle tree.
inline std::string LayNative(Files& files) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"libsvn_client-1.so.1", "svn client library"},
      {"notices/DEPENDENCIES.json", "{}"},
      {"notices/LIBRARY-LICENSES.txt", "library licences"},
      {"notices/RUNTIME-NOTICE.txt", "runtime notice"},
      {"notices/Tavrel-LICENSE.txt", "licence"},
      {"tavrel-svn", "#!/bin/sh\nexit 0\n"},
  };
  std::string manifest = "{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[";
  for (size_t i = 0; i < set.size(); ++i) {
    manifest += (i ? "," : "") + std::string("{\"name\":\"") + set[i].first + "\",\"sha256\":\"" +
                nativeruntime::ID(set[i].second) + "\",\"size\":" + std::to_string(set[i].second.size()) + "}";
  }
  manifest += "]}";
  const std::string id = nativeruntime::ID(manifest);
  files["bin/native-svn.json"] = manifest;
  for (const auto& [name, data] : set) files["bin/native-svn/" + id + "/" + name] = data;
  return id;
}

// Packs the top-level names of dir with GNU tar into a gzip-compressed
// archive.
inline void GnuTar(const fs::path& dir, const fs::path& out, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/tar"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-czf", out.string(), "-C", dir.string()});
  for (const auto& e : fs::directory_iterator(dir)) argv.push_back(e.path().filename().string());
  Tool(argv);
}

// The same with Python's tarfile in the given format ("PAX_FORMAT",
// "GNU_FORMAT", "USTAR_FORMAT").
inline void PythonTar(const fs::path& dir, const fs::path& out, const std::string& format = "PAX_FORMAT") {
  const std::string script =
      "import os, sys, tarfile\n"
      "src, out, fmt = sys.argv[1], sys.argv[2], getattr(tarfile, sys.argv[3])\n"
      "with tarfile.open(out, 'w:gz', format=fmt) as t:\n"
      "    for name in sorted(os.listdir(src)):\n"
      "        t.add(os.path.join(src, name), arcname=name)\n";
  Tool({"/usr/bin/env", "python3", "-c", script, dir.string(), out.string(), format});
}

// Lays a release's program files out as an installation holds them.
inline void InstallRelease(const fs::path& dir, const Files& release) {
  static constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
      {"bin/tavrel", "tavrel"},
      {"bin/tavrel-gui", "tavrel-gui"},
      {"autostart/start-tavrel.sh", "start-tavrel.sh"},
      {"bin/tavrel-launch", "tavrel-launch"},
      {"autostart/tavrel.desktop", "tavrel.desktop"},
      {"bin/tavrel-cfapi", "tavrel-cfapi"}};
  for (const auto& [source, name] : kTargets) {
    auto it = release.find(std::string(source));
    if (it != release.end()) WriteFile(dir / name, it->second);
  }
}

// A distribution repository made with svnadmin, holding files at paths.
class DistributionRepo {
 public:
  DistributionRepo() {
    Tool({"/usr/bin/svnadmin", "create", (tmp_ / "repo").string()});
    url_ = "file://" + (tmp_ / "repo").string();
  }
  // Commits the file at repo_path with content from local.
  void Put(const std::string& repo_path, const fs::path& local) {
    Tool(
        {"/usr/bin/svn", "import", "-q", "--non-interactive", "-m", "release", local.string(), url_ + "/" + repo_path});
  }
  const std::string& URL() const { return url_; }

 private:
  TempDir tmp_;
  std::string url_;
};

// Reads the distribution repository with the svn command line, streaming
// a file to disk as the daemon's reader does.
class SvnFetcher final : public ArtifactFetcher {
 public:
  explicit SvnFetcher(std::string url) : url_(std::move(url)) {}
  base::Result<std::string> Cat(const base::Context&, std::string_view path) override {
    ++fetches;
    return Tool({"/usr/bin/svn", "cat", "--non-interactive", url_ + "/" + std::string(path)});
  }
  bool OffersCatToFile() const override { return true; }
  base::Status CatToFile(const base::Context& ctx, std::string_view path, const fs::path& destination) override {
    ++fetches;
    base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return base::Fail("open destination");
    base::ProcessSpec spec;
    spec.program = "/usr/bin/svn";
    spec.args = {"cat", "--non-interactive", url_ + "/" + std::string(path)};
    auto child = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Fd(out.get()), base::Stdio::Null()});
    if (!child) return base::Fail(child.error());
    auto st = child->Wait(ctx);
    if (!st) return base::Fail(st.error());
    if (!st->exited || st->code != 0) return base::Fail("svn cat failed");
    return base::Ok();
  }
  std::atomic<int> fetches{0};

 private:
  std::string url_;
};

// A bundle packed from files, committed to a repository and described as
// the resolver would describe it.
struct PublishedBundle {
  Resolved release;
  std::string bytes;
};

inline PublishedBundle Publish(DistributionRepo& repo, const fs::path& archive, const std::string& folder,
                               const std::string& kind = "bundle") {
  PublishedBundle out;
  out.bytes = ReadFile(archive);
  repo.Put(folder + "/bundle.tar.gz", archive);
  out.release.ManifestPath = folder + "/manifest.json";
  out.release.Artifacts = {
      Artifact{"bundle.tar.gz", base::Sha256Hex(out.bytes), static_cast<int64_t>(out.bytes.size()), kind}};
  return out;
}

// Writes tar archives header by header, for the archives that GNU tar and
// Python will not write (links to outside, vendor types, damaged headers).
class TarWriter {
 public:
  // One header and its data; magic "ustar\0" "00" unless gnu.
  TarWriter& Entry(const std::string& name, char type, const std::string& data = "", uint32_t mode = 0644,
                   bool gnu = false, const std::string& linkname = "") {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    Octal(h, 100, 8, mode);
    Octal(h, 108, 8, 0);
    Octal(h, 116, 8, 0);
    Octal(h, 124, 12, data.size());
    Octal(h, 136, 12, 1700000000);
    h[156] = type;
    std::memcpy(h.data() + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
    std::memcpy(h.data() + 257,
                gnu ? "ustar  \0"
                    : "ustar\0"
                      "00",
                8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    out_ += h;
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarWriter& File(const std::string& name, const std::string& data, uint32_t mode = 0644) {
    return Entry(name, '0', data, mode);
  }
  // A pax record "<len> key=value\n".
  static std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
  }
  TarWriter& Raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
  }
  TarWriter& End() { return Raw(std::string(1024, '\0')); }
  const std::string& Bytes() const { return out_; }

 private:
  static void Octal(std::string& h, size_t off, size_t len, uint64_t v) {
    // len - 1 octal digits and a NUL, as tar's numeric fields are.
    for (size_t i = len - 1; i-- > 0; v >>= 3) h[off + i] = static_cast<char>('0' + (v & 7));
    h[off + len - 1] = '\0';
  }
  std::string out_;
};

// bytes as one gzip member.
inline std::string Gzip(const std::string& bytes) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Bytes held in memory as a source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace tavrel::clientupdate::testsupport
