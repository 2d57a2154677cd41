// icons.cpp: the embedded folder icon, the two badges drawn onto every one of
// its images, and the icon files in the data root.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::folderdecor {

namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 7> kIconSides = {16, 24, 32, 48, 64, 128, 256};
// Far above any icon file of ours: a longer file is never read whole.
constexpr size_t kMaxIconFile = 4 << 20;

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kNavy{15, 32, 57};
constexpr Rgb kOrange{255, 113, 16};
constexpr Rgb kWhite{255, 255, 255};

// Paints colour over the canvas where the rectangle [x0, x1) x [y0, y1)
// covers it, each pixel by the share of its area covered (4 x 4 samples),
// composed over what is there.
void fillRect(Canvas& c, double x0, double y0, double x1, double y1, Rgb colour) {
  const int from_x = std::max(c.minX, static_cast<int>(std::floor(x0)));
  const int to_x = std::min(c.maxX, static_cast<int>(std::ceil(x1)));
  const int from_y = std::max(c.minY, static_cast<int>(std::floor(y0)));
  const int to_y = std::min(c.maxY, static_cast<int>(std::ceil(y1)));
  for (int y = from_y; y < to_y; y++) {
    for (int x = from_x; x < to_x; x++) {
      int inside = 0;
      for (int sy = 0; sy < 4; sy++) {
        for (int sx = 0; sx < 4; sx++) {
          const double px = x + (sx + 0.5) * 0.25;
          const double py = y + (sy + 0.5) * 0.25;
          inside += px >= x0 && px < x1 && py >= y0 && py < y1;
        }
      }
      if (inside == 0) continue;
      uint8_t* p = c.at(x, y);
      const double a = inside / 16.0;
      const double below = p[3] / 255.0;
      const double out = a + below * (1 - a);
      const auto mix = [&](uint8_t top, uint8_t under) {
        return static_cast<uint8_t>(std::lround((top * a + under * below * (1 - a)) / out));
      };
      p[0] = mix(colour.r, p[0]);
      p[1] = mix(colour.g, p[1]);
      p[2] = mix(colour.b, p[2]);
      p[3] = static_cast<uint8_t>(std::lround(out * 255));
    }
  }
}

// A folder's silhouette: its tab and its body, in units of the side.
void folderShape(Canvas& c, double dx, double dy, Rgb colour, double stroke) {
  const double s = c.width();
  const double l = (0.08 + dx) * s, r = (0.84 + dx) * s, t = (0.30 + dy) * s, b = (0.86 + dy) * s;
  const double tab_r = (0.40 + dx) * s, tab_t = (0.22 + dy) * s;
  if (stroke <= 0) {
    fillRect(c, l, tab_t, tab_r, t, colour);
    fillRect(c, l, t, r, b, colour);
    return;
  }
  fillRect(c, l, tab_t, tab_r, tab_t + stroke, colour);
  fillRect(c, tab_r - stroke, tab_t, tab_r, t, colour);
  fillRect(c, tab_r - stroke, t, r, t + stroke, colour);
  fillRect(c, l, tab_t, l + stroke, b, colour);
  fillRect(c, r - stroke, t, r, b, colour);
  fillRect(c, l, b - stroke, r, b, colour);
}

// The folder logo at one size: two stepped outlines behind a navy folder
// that bears the word mark's initial in white.
Canvas folderArtwork(int side) {
  Canvas c = BlankCanvas(side, side);
  const double s = side;
  const double stroke = std::max(1.0, s / 24);
  folderShape(c, 0.10, -0.12, kOrange, stroke);
  folderShape(c, 0.05, -0.06, kNavy, stroke);
  folderShape(c, 0, 0, kNavy, 0);
  fillRect(c, 0.26 * s, 0.42 * s, 0.66 * s, 0.42 * s + std::max(1.0, 0.08 * s), kWhite);
  fillRect(c, 0.42 * s, 0.42 * s, 0.42 * s + std::max(1.0, 0.08 * s), 0.76 * s, kWhite);
  return c;
}

void put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string buildFolderIcon() {
  const size_t count = kIconSides.size();
  std::string out(6 + 16 * count, '\0');
  put16(out, 2, 1);  // an icon
  put16(out, 4, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; i++) {
    base::Result<std::string> png = detail::encodePNG(folderArtwork(kIconSides[i]));
    if (!png) return {};
    const size_t entry = 6 + 16 * i;
    // A side of 256 does not fit the byte: the format stores 0.
    out[entry] = static_cast<char>(kIconSides[i] & 0xff);
    out[entry + 1] = static_cast<char>(kIconSides[i] & 0xff);
    put16(out, entry + 4, 1);   // planes
    put16(out, entry + 6, 32);  // bits per pixel
    put32(out, entry + 8, static_cast<uint32_t>(png->size()));
    put32(out, entry + 12, static_cast<uint32_t>(out.size()));
    out += *png;
  }
  return out;
}

struct Segment {
  double x1, y1, x2, y2;
};

constexpr std::array<Segment, 10> kAnchorSegments = {{
    {0, -0.25, 0, 0.62},          // shank
    {-0.34, -0.05, 0.34, -0.05},  // stock
    {0, 0.62, -0.37, 0.43},       // left arm, inner
    {-0.37, 0.43, -0.55, 0.15},   // left arm, outer
    {0, 0.62, 0.37, 0.43},        // right arm, inner
    {0.37, 0.43, 0.55, 0.15},     // right arm, outer
    {-0.55, 0.15, -0.58, 0.4},    // left fluke, upward
    {-0.55, 0.15, -0.31, 0.23},   // left fluke, inward
    {0.55, 0.15, 0.58, 0.4},      // right fluke, upward
    {0.55, 0.15, 0.31, 0.23},     // right fluke, inward
}};

double segmentDistance(double px, double py, const Segment& s) {
  const double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
  const double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : ((px - s.x1) * dx + (py - s.y1) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  const double qx = s.x1 + t * dx - px, qy = s.y1 + t * dy - py;
  return std::sqrt(qx * qx + qy * qy);
}

bool onAnchorStroke(double px, double py) {
  if (std::abs(std::sqrt(px * px + (py + 0.45) * (py + 0.45)) - 0.18) <= 0.08) return true;
  return std::ranges::any_of(kAnchorSegments, [&](const Segment& s) { return segmentDistance(px, py, s) <= 0.08; });
}

base::Result<std::string> readIconFile(const fs::path& path) { return base::ReadFileLimited(path, kMaxIconFile); }

base::Status writeIconFile(const fs::path& path, std::string_view bytes) {
  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  return base::WriteFileAtomic(path, bytes, opts);
}

}  // namespace

namespace detail {

const std::string& managedFolderIcon() {
  static const std::string icon = buildFolderIcon();
  return icon;
}

std::string iconDataRoot() { return clientprofile::DefaultRoot().parent_path().string(); }

base::Result<std::string> managedFolderIconPath() {
  const std::string& icon = managedFolderIcon();
  if (icon.empty()) return base::Fail("invalid embedded ICO");
  const fs::path root = iconDataRoot();
  TAVREL_TRY(base::MakeDirs(root, 0700));
  const fs::path path = root / kFolderIconFile;
  // Only the length is compared: a file of the right length is taken as
  // the icon, so an unchanged install never rewrites it.
  if (base::Result<std::string> have = readIconFile(path); !have || have->size() != icon.size()) {
    TAVREL_TRY(writeIconFile(path, icon));
  }
  return path.string();
}

base::Result<std::string> decoratedFolderIconPath(std::string_view file_name, const artworkFunc& artwork) {
  const fs::path plain = TAVREL_TRY(managedFolderIconPath());
  const std::string bytes = TAVREL_TRY(artwork());
  const fs::path path = plain.parent_path() / file_name;
  if (base::Result<std::string> have = readIconFile(path); have && *have == bytes) return path.string();
  TAVREL_TRY(writeIconFile(path, bytes));
  return path.string();
}

}  // namespace detail

base::Result<std::string> AnchorFolderIconPath() {
  return detail::decoratedFolderIconPath(kAnchorIconFile, detail::anchorFolderIconBytes);
}
base::Result<std::string> ShelfFolderIconPath() {
  return detail::decoratedFolderIconPath(kShelfIconFile, ShelfFolderIconBytes);
}

base::Result<std::string> RepositoryFolderIconPath(bool anchor) {
  return anchor ? AnchorFolderIconPath() : detail::managedFolderIconPath();
}

namespace detail {

base::Result<std::string> badgeEveryImage(std::string_view icon, const badgeFunc& badge) {
  if (icon.size() < 6) return base::Fail("invalid embedded ICO");
  const size_t count = static_cast<unsigned char>(icon[4]) | (static_cast<unsigned char>(icon[5]) << 8);
  const size_t directory = 6 + 16 * count;
  if (directory > icon.size()) return base::Fail("invalid embedded ICO");
  std::string out(icon.substr(0, directory));
  for (size_t i = 0; i < count; i++) {
    const size_t entry = 6 + 16 * i;
    const uint64_t size = get32(icon, entry + 8);
    const uint64_t offset = get32(icon, entry + 12);
    if (offset + size > icon.size()) return base::Fail("invalid embedded ICO");
    Canvas canvas = TAVREL_TRY(decodePNG(icon.substr(offset, size)));
    badge(canvas);
    const std::string png = TAVREL_TRY(encodePNG(canvas));
    put32(out, entry + 8, static_cast<uint32_t>(png.size()));
    put32(out, entry + 12, static_cast<uint32_t>(out.size()));
    out += png;
  }
  return out;
}

base::Result<std::string> decoratedFolderIconBytes(const badgeFunc& badge) {
  const std::string& icon = managedFolderIcon();
  if (icon.empty()) return base::Fail("invalid embedded ICO");
  return badgeEveryImage(icon, badge);
}

}  // namespace detail

// Both are drawn once per process: every decoration of an anchor or a shelf
// asks for them, and a supersampled badge on each size of the icon is the
// dearest part of a folder's decoration.
base::Result<std::string> detail::anchorFolderIconBytes() {
  static const base::Result<std::string> bytes = decoratedFolderIconBytes(drawAnchorBadge);
  return bytes;
}
base::Result<std::string> ShelfFolderIconBytes() {
  static const base::Result<std::string> bytes = detail::decoratedFolderIconBytes(detail::drawShelfDisc);
  return bytes;
}

namespace detail {

void drawAnchorBadge(Canvas& c) {
  const double w = c.maxX - c.minX;
  const double r = 0.3525 * w;
  const double cx = c.maxX - r - 0.5;
  const double cy = c.maxY - r - 0.5;
  constexpr Rgb kStroke{250, 247, 242};
  constexpr Rgb kFace{15, 32, 57};
  constexpr Rgb kRim{255, 113, 16};
  for (int y = std::max(c.minY, static_cast<int>(cy - r)); y <= c.maxY - 1; y++) {
    for (int x = std::max(c.minX, static_cast<int>(cx - r)); x <= c.maxX - 1; x++) {
      uint8_t* p = c.at(x, y);
      uint64_t sum_r = 0, sum_g = 0, sum_b = 0, sum_a = 0;
      for (int sy = 0; sy < 4; sy++) {
        for (int sx = 0; sx < 4; sx++) {
          const double px = (x + (sx + 0.5) * 0.25 - cx) / r;
          const double py = (y + (sy + 0.5) * 0.25 - cy) / r;
          const double d = std::sqrt(px * px + py * py);
          Rgb colour{p[0], p[1], p[2]};
          uint8_t alpha = p[3];
          if (d <= 1) {
            alpha = 255;
            colour = onAnchorStroke(px, py) ? kStroke : d <= 0.9 ? kFace : kRim;
          }
          sum_r += uint64_t{colour.r} * alpha;
          sum_g += uint64_t{colour.g} * alpha;
          sum_b += uint64_t{colour.b} * alpha;
          sum_a += alpha;
        }
      }
      if (sum_a == 0) continue;
      p[0] = static_cast<uint8_t>(sum_r / sum_a);
      p[1] = static_cast<uint8_t>(sum_g / sum_a);
      p[2] = static_cast<uint8_t>(sum_b / sum_a);
      p[3] = static_cast<uint8_t>(static_cast<double>(sum_a) * 0.0625);
    }
  }
}

void drawShelfDisc(Canvas& c) {
  const int rho = (c.maxX - c.minX) / 6;
  const int cx = c.maxX - 1 - rho;
  const int cy = c.maxY - 1 - rho;
  for (int y = std::max(c.minY, c.maxY - 2 * rho - 1); y <= c.maxY - 1; y++) {
    for (int x = std::max(c.minX, c.maxX - 2 * rho - 1); x <= c.maxX - 1; x++) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > rho * rho) continue;
      uint8_t* p = c.at(x, y);
      p[0] = 115;
      p[1] = 101;
      p[2] = 207;
      p[3] = 255;
    }
  }
}

}  // namespace detail
}  // namespace tavrel::folderdecor
