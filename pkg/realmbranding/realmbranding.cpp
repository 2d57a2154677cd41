// realmbranding.cpp: branding normalisation.
#include "pkg/realmbranding/realmbranding.hpp"

#include <re2/re2.h>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/realmbranding/image.hpp"

namespace tavrel::realmbranding {

namespace {

// Turns a colour and an optional logo into one canonical Branding, and shrinks large source
// pictures until they fit. The three-argument Normalize is the common gate: FromBytes encodes raw
// bytes to base64 and passes them to it, and PrepareLogo ends its successful paths through
// FromBytes, so a freshly scaled logo is checked like one supplied ready-made. The key and scope
// functions at the end stand apart and build identifiers from a server and a realm.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

base::Result<Branding> Normalize(std::string_view color, std::string_view media_type, std::string_view logo_base64) {
  std::string_view c = base::TrimSpace(color);
  if (c.empty()) c = kDefaultColor;
  if (!detail::MatchesColorPattern(c)) return base::Fail("leading color must use #RRGGBB");
  Branding out{.LeadingColor = AsciiUpper(c)};
  std::string media = base::ToLower(base::TrimSpace(media_type));
  std::string_view logo = base::TrimSpace(logo_base64);
  // Refuses one without the other, so past this line an empty media type means there is no logo at
  // all and the colour alone is returned.
  if (media.empty() != logo.empty()) return base::Fail("logo media type and content must be supplied together");
  if (media.empty()) return out;
  if (media != "image/png" && media != "image/jpeg") return base::Fail("logo must be PNG or JPEG");
  auto bytes = base::json::Base64Decode(logo);
  if (!bytes) return base::Fail("logo content is not valid base64");
  if (bytes->empty()) return base::Fail("logo content is empty");
  if (bytes->size() > kMaxLogoBytes) {
    return base::Fail(base::Sprintf(
        "logo is %d bytes and the limit is %d; supply a smaller image, or set it from the client, which scales one "
        "for you",
        bytes->size(), kMaxLogoBytes));
  }
  // The type found here comes from the bytes themselves, which is what lets the next line catch a
  // PNG labelled as JPEG.
  auto info = TAVREL_TRY(InspectImage(*bytes));
  if (info.MediaType != media) return base::Fail("logo media type does not match its content");
  out.LogoMediaType = std::move(media);
  // Encoded afresh from the decoded bytes, so the stored text does not depend on how the caller
  // wrote it.
  out.LogoBase64 = base::json::Base64Encode(*bytes);
  return out;
}

base::Result<Branding> Normalize(const Branding& branding) {
  return Normalize(branding.LeadingColor, branding.LogoMediaType, branding.LogoBase64);
}

base::Result<Branding> FromBytes(std::string_view color, std::string_view media_type, std::string_view image) {
  return Normalize(color, media_type, base::json::Base64Encode(image));
}

namespace {

// Each edge three quarters of the one before, while it is at least 96.
constexpr uint32_t kEdges[] = {512, 384, 288, 216, 162, 121};
// Tried from high to low at one edge before moving to the next, so quality gives way before size
// does.
constexpr int kJpegQualities[] = {88, 78, 68};

// The largest size within edge × edge of the source's proportions; a source
// that fits keeps its size.
std::pair<uint32_t, uint32_t> TargetSize(uint32_t width, uint32_t height, uint32_t edge) {
  if (width <= edge && height <= edge) return {width, height};
  // The longer side becomes edge and the other follows, rounded down: 600 × 1200 at 512 gives 256
  // × 512. The 64-bit product cannot wrap, and the minimum of 1 keeps a very thin picture from
  // losing a side.
  if (width < height) return {std::max<uint32_t>(1, uint64_t{width} * edge / height), edge};
  return {edge, std::max<uint32_t>(1, uint64_t{height} * edge / width)};
}

}  // namespace

base::Result<Branding> PrepareLogo(std::string_view color, std::string_view media_type, std::string_view source) {
  if (source.empty() || source.size() > kMaxSourceBytes)
    return base::Fail("logo source is empty or larger than 16 MiB");
  const std::string media = base::ToLower(base::TrimSpace(media_type));
  if (media != "image/png" && media != "image/jpeg") return base::Fail("logo must be PNG or JPEG");
  const auto header = detail::ReadHeader(source, detail::kSourceLimits);
  if (!header) return base::Fail("logo source dimensions are invalid");
  if (header->MediaType != media) return base::Fail("logo media type does not match its content");
  // A source already small enough keeps its original bytes, with no loss from re-encoding.
  if (source.size() <= kMaxLogoBytes && header->Width <= kMaxLogoSide && header->Height <= kMaxLogoSide) {
    return FromBytes(color, media, source);
  }
  const auto image = detail::Decode(source, detail::kSourceLimits);
  if (!image) return base::Fail("logo image cannot be decoded");
  // Every round scales the full decoded source, not the previous result, so blur does not build
  // up.
  for (uint32_t edge : kEdges) {
    const auto [w, h] = TargetSize(image->width, image->height, edge);
    const detail::Pixels scaled = detail::resizeLogoBilinear(*image, w, h);
    if (media == "image/png") {
      // An encoder failure is treated like an oversized result: the loop goes on to the next edge.
      if (auto png = detail::EncodePNG(scaled); png && png->size() <= kMaxLogoBytes) {
        return FromBytes(color, media, *png);
      }
      continue;
    }
    for (int quality : kJpegQualities) {
      if (auto jpeg = detail::EncodeJPEG(scaled, quality); jpeg && jpeg->size() <= kMaxLogoBytes) {
        return FromBytes(color, media, *jpeg);
      }
    }
  }
  return base::Fail("logo cannot be reduced to the safe web size");
}

std::string BrandingKey(std::string_view server_id, std::string_view realm_id) {
  std::string key(server_id);
  // The zero byte marks where the server ends; without it "ab" with "c" and "a" with "bc" would
  // share a key.
  key += '\0';
  key += realm_id;
  return key;
}

std::string GUIScope(std::string_view server_id, std::string_view realm_id) {
  if (realm_id.empty()) return "";
  // The label and separators are part of the hashed name, so changing them changes the scope of
  // existing realms.
  std::string name("tavrel.gui.scope/v1");
  name += '\0';
  name += server_id;
  name += '\0';
  name += realm_id;
  return base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), name).String();
}

namespace detail {

bool MatchesColorPattern(std::string_view color) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const RE2 colorPattern("^#[0-9A-Fa-f]{6}$");
  return RE2::FullMatch(color, colorPattern);
}

}  // namespace detail

}  // namespace tavrel::realmbranding
