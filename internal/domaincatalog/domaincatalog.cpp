// domaincatalog.cpp: key schemas, loading the embedded packs, the registry.
#include "internal/domaincatalog/domaincatalog.hpp"

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "internal/domaincatalog/embedded.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::domaincatalog {
namespace {

using base::Errorf;
using base::Sprintf;
using base::json::Value;

constexpr std::string_view kFolder = "catalogs";

// Walks a pack file as a stream of JSON tokens and refuses an object that
// names one member twice. A decoder would silently keep one of the two, so
// a pack with a repeated key could pass review with the wrong text.
class DuplicateKeyWalk final : public nlohmann::json_sax<Value> {
 public:
  std::optional<std::string> problem;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }

  bool start_object(std::size_t) override {
    frames_.push_back(Frame{ValuePath(), true, {}, {}});
    return true;
  }
  bool key(string_t& name) override {
    Frame& f = frames_.back();
    if (!f.names.insert(name).second) {
      problem = Sprintf("duplicate key %q in %s", name, f.path);
      return false;
    }
    f.pending_key = name;
    return true;
  }
  bool end_object() override { return End(); }
  bool start_array(std::size_t) override {
    frames_.push_back(Frame{ValuePath(), false, {}, {}});
    return true;
  }
  bool end_array() override { return End(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = root_done_ ? std::string("trailing content after the pack object") : Sprintf("json: %s", e.what());
    return false;
  }

 private:
  struct Frame {
    std::string path;
    bool is_object;
    std::set<std::string> names;
    std::string pending_key;
  };

  // The path of the value that starts now: "$" for the root, ".name" for an
  // object member, "[]" for an array element.
  std::string ValuePath() const {
    if (frames_.empty()) return "$";
    const Frame& f = frames_.back();
    return f.is_object ? f.path + "." + f.pending_key : f.path + "[]";
  }
  bool Scalar() {
    if (frames_.empty()) root_done_ = true;
    return true;
  }
  bool End() {
    frames_.pop_back();
    if (frames_.empty()) root_done_ = true;
    return true;
  }

  std::vector<Frame> frames_;
  bool root_done_ = false;
};

base::Status CheckDuplicateKeys(std::string_view bytes) {
  DuplicateKeyWalk walk;
  bool ok = false;
  try {
    ok = Value::sax_parse(bytes.begin(), bytes.end(), &walk, Value::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Fail(Sprintf("json: %s", e.what()));
  }
  if (walk.problem) return base::Fail(*walk.problem);
  if (!ok) return base::Fail("json: malformed pack");
  return base::Ok();
}

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// SHA-256 over the schema word and, per locale in registry order, NUL, the
// locale, NUL, the decimal byte length of the file, NUL and the file's bytes;
// the text is the first 16 bytes of the hash in lower-case hexadecimal.
// Lengths and separators keep two different pack sets from hashing alike.
std::string ComputeDigest(const std::vector<std::string>& order,
                          const std::map<std::string, std::string_view, std::less<>>& files) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_len = 0;
  auto update = [&](std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); };
  static constexpr char kNul[1] = {'\0'};
  // A failing digest here means a broken OpenSSL installation; it cannot be
  // reported as a catalogue fault, so it stops the process.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  update(kPackSchema);
  for (const auto& locale : order) {
    std::string_view bytes = files.find(locale)->second;
    update({kNul, 1});
    update(locale);
    update({kNul, 1});
    update(std::to_string(bytes.size()));
    update({kNul, 1});
    update(bytes);
  }
  if (EVP_DigestFinal_ex(ctx.get(), hash, &hash_len) != 1 || hash_len < 16) std::abort();
  return Hex(hash, 16);
}

}  // namespace

class RegistryBuilder {
 public:
  static Registry Build(Packs packs, std::vector<std::string> order, std::string digest) {
    Registry r;
    for (auto& [locale, pack] : packs) r.packs_.emplace(locale, std::move(pack));
    r.order_ = std::move(order);
    r.digest_ = std::move(digest);
    return r;
  }
};

const Pack* Registry::Pack(std::string_view locale) const {
  auto it = packs_.find(locale);
  return it == packs_.end() ? nullptr : &it->second;
}

std::vector<Language> Registry::Locales() const {
  std::vector<Language> out;
  out.reserve(order_.size());
  for (const auto& locale : order_) out.push_back(Language{locale, packs_.find(locale)->second.name});
  return out;
}

std::map<std::string, KeySchema> Schemas() {
  std::map<std::string, KeySchema> out;
  for (const errcat::Spec& spec : errcat::All()) {
    // A key listed twice takes its parameters from its first entry, the one
    // a lookup by key gives.
    const errcat::Spec* first = errcat::ByKey(spec.Key);
    if (first == nullptr || first->Code != spec.Code) continue;
    out.emplace(spec.Key.str(), KeySchema{spec.Key.str(), spec.Fields});
  }
  out.emplace("catalog.unknown_message", KeySchema{"catalog.unknown_message",
                                                   {errcat::Field{"code", errcat::kKindIdentifier},
                                                    errcat::Field{"key", errcat::kKindIdentifier}}});
  for (const char* hint : {"hint.retry_local", "hint.retry_backoff", "hint.require_action", "hint.admin_only"}) {
    out.emplace(hint, KeySchema{hint, {}});
  }
  return out;
}

std::vector<std::string> SchemaKeys() {
  std::vector<std::string> keys;
  for (auto& [key, schema] : Schemas()) keys.push_back(key);
  return keys;
}

const FileTree& EmbeddedTree() {
  static const FileTree tree = [] {
    FileTree t;
    for (const detail::EmbeddedFile& f : detail::EmbeddedFiles()) {
      if (f.path == nullptr) continue;
      t.emplace(f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    }
    return t;
  }();
  return tree;
}

base::Result<Registry> LoadFrom(const FileTree& tree) {
  // The direct children of the folder that are files; deeper paths make
  // their first segment a folder, which is not a pack.
  const std::string prefix = std::string(kFolder) + "/";
  std::map<std::string, bool> children;  // name -> is a file
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      children.emplace(std::string(rest), true);
    } else {
      children[std::string(rest.substr(0, slash))] = false;
    }
  }
  if (children.empty()) {
    return base::Fail(Errorf("read %s: %w", kFolder, base::Error::New("file does not exist")));
  }

  Packs packs;
  std::map<std::string, std::string_view, std::less<>> files;
  for (const auto& [name, is_file] : children) {
    if (!is_file || !name.ends_with(".json")) continue;
    const std::string path = prefix + name;
    std::string_view bytes = tree.find(path)->second;
    auto pack = DecodePack(bytes);
    if (!pack) return base::Fail(Errorf("%s: %w", path, pack.error()));
    const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
    if (pack->locale != stem) return base::Fail(Sprintf("%s: declares locale %q", path, pack->locale));
    if (packs.contains(pack->locale)) return base::Fail(Sprintf("%s: duplicate locale %q", path, pack->locale));
    if (auto walked = CheckDuplicateKeys(bytes); !walked) return base::Fail(Errorf("%s: %w", path, walked.error()));
    files.emplace(pack->locale, bytes);
    std::string locale = pack->locale;
    packs.emplace(std::move(locale), std::move(*pack));
  }
  if (!packs.contains(kBaseLocale)) return base::Fail(Sprintf("base locale %q is missing", kBaseLocale));
  TAVREL_TRY(Validate(packs));

  std::vector<std::string> order{std::string(kBaseLocale)};
  for (const auto& [locale, pack] : packs) {
    if (locale != kBaseLocale) order.push_back(locale);
  }
  std::string digest = ComputeDigest(order, files);
  return RegistryBuilder::Build(std::move(packs), std::move(order), std::move(digest));
}

base::Result<Registry> Load() { return LoadFrom(EmbeddedTree()); }

const base::Result<Registry>& Shared() {
  // A function-local static is initialised once; concurrent first callers
  // wait for it, and a load failure is kept just like a registry.
  static const base::Result<Registry> shared = Load();
  return shared;
}

}  // namespace tavrel::domaincatalog
