// icons.cpp: the tray images, drawn once from a few shapes and encoded as
// 16-bit PNGs, and their folder.
#include "internal/gui/tray/icons.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::tray {

namespace {

// Renders the tray images in memory and keeps a folder of PNG files equal to them. A shape is a
// predicate over points; Picture::Paint samples it across the whole grid and blends one colour
// over what is already there, so the order of Paint calls decides what covers what. Draw picks the
// layers for a state and hands the picture to Encode, which turns the floating-point pixels into
// PNG bytes through libpng. DefaultIconSet does this once per process, and WriteIconFolder
// compares a set with the files on disk.
constexpr int kSide = 64;
constexpr int kSamples = 4;  // per axis: 16 samples a pixel smooth the edges
// A 64-pixel image is a few kilobytes; a larger file in the folder is not one
// of ours and is replaced.
constexpr size_t kMaxIconFileBytes = 1 << 20;

struct Colour {
  double r, g, b, a = 1.0;
};

// Whether a point (in pixel units, 0..64) lies inside a shape.
using Shape = std::function<bool(double x, double y)>;

// Tests the distance to the nearest point of the rectangle shrunk by radius, which rounds only the
// corners. With (2, 2, 62, 62, 10), point (3, 30) clamps to (12, 30) and is inside at distance 9,
// while (3, 3) clamps to (12, 12) and is outside at about 12.7. The radius must not exceed half of
// either side, or std::clamp gets reversed bounds, which is undefined.
Shape RoundedRect(double x0, double y0, double x1, double y1, double radius) {
  return [=](double x, double y) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + radius, x1 - radius);
    const double cy = std::clamp(y, y0 + radius, y1 - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
}

Shape Circle(double cx, double cy, double radius) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
}

// The band lies inward from radius: radius 12 and width 3 cover distances 9 to 12.
Shape Ring(double cx, double cy, double radius, double width) {
  return [=](double x, double y) {
    const double d = std::hypot(x - cx, y - cy);
    return d <= radius && d >= radius - width;
  };
}

// A stroke from a to b with round ends.
Shape Segment(double ax, double ay, double bx, double by, double width) {
  return [=](double x, double y) {
    const double dx = bx - ax;
    const double dy = by - ay;
    // t places the nearest point along the stroke, and clamping it to 0..1 gives the round ends.
    // The two ends must differ, since equal ones divide zero by zero.
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double px = ax + t * dx - x;
    const double py = ay + t * dy - y;
    // width is the full thickness, so the squared distance is held against the square of its half.
    return px * px + py * py <= width * width / 4;
  };
}

Shape Polygon(std::vector<std::pair<double, double>> points) {
  return [points = std::move(points)](double x, double y) {
    bool inside = false;
    // j trails i and starts at the last point, so the edge that closes the outline is tested too.
    for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
      const auto [xi, yi] = points[i];
      const auto [xj, yj] = points[j];
      // Counts the edges crossed to the right of the point; an odd count means inside. Horizontal
      // edges fail the first test, so yj - yi is never zero in the division. For the loudspeaker's
      // cone, point (30, 30) crosses only the edge at x = 33 and is inside.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
  };
}

Shape Both(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && b(x, y); };
}

Shape Minus(Shape a, Shape b) {
  return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

// Linear-light RGBA, alpha not premultiplied, composited layer by layer.
class Picture {
 public:
  Picture() : pixels_(kSide * kSide) {}

  void Paint(const Shape& shape, Colour c) {
    for (int py = 0; py < kSide; ++py) {
      for (int px = 0; px < kSide; ++px) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            // Samples sit in the middle of each quarter, at offsets 0.125, 0.375, 0.625 and 0.875
            // of a pixel.
            if (shape(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples)) ++hits;
          }
        }
        if (hits == 0) continue;
        const double cover = c.a * hits / (kSamples * kSamples);
        Colour& d = pixels_[py * kSide + px];
        const double out = cover + d.a * (1 - cover);
        // The three channels need the old d.a, so alpha is stored last. White hitting 4 of 16
        // samples of an opaque pixel gives cover 0.25 and out 1, so each channel becomes 0.25 plus
        // 0.75 of its old value.
        d.r = (c.r * cover + d.r * d.a * (1 - cover)) / out;
        d.g = (c.g * cover + d.g * d.a * (1 - cover)) / out;
        d.b = (c.b * cover + d.b * d.a * (1 - cover)) / out;
        d.a = out;
      }
    }
  }

  const std::vector<Colour>& Pixels() const { return pixels_; }

 private:
  std::vector<Colour> pixels_;
};

Colour Hex(uint32_t rgb) { return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0}; }

constexpr double kBadgeX = 47;
constexpr double kBadgeY = 47;
// The rim painted at kBadgeR + 2 reaches 47 + 17 = 64, the very edge of the image, so a larger
// badge would be cut off.
constexpr double kBadgeR = 15;

void Folders(Picture& p, Colour outline) {
  // Three folder outlines, each a body with a tab, stepped up and right.
  for (int i = 2; i >= 0; --i) {
    const double x = 9 + 5 * i;
    const double y = 14 + 6 * (2 - i);
    const Shape body = RoundedRect(x, y + 4, x + 30, y + 24, 2.5);
    const Shape tab = RoundedRect(x, y, x + 12, y + 7, 2);
    const Shape outer = [=](double px, double py) { return body(px, py) || tab(px, py); };
    const Shape inner = RoundedRect(x + 2.5, y + 6.5, x + 27.5, y + 21.5, 1.2);
    p.Paint(RoundedRect(x, y, x + 30, y + 24, 2.5), Hex(0x0b1d3a));  // hides the folder behind
    p.Paint(Minus(outer, inner), outline);
  }
}

void Plug(Picture& p) {
  const Colour white = Hex(0xffffff);
  p.Paint(RoundedRect(kBadgeX - 5, kBadgeY - 3, kBadgeX + 5, kBadgeY + 4, 1.5), white);
  p.Paint(Segment(kBadgeX - 2.5, kBadgeY - 8, kBadgeX - 2.5, kBadgeY - 3, 2), white);
  p.Paint(Segment(kBadgeX + 2.5, kBadgeY - 8, kBadgeX + 2.5, kBadgeY - 3, 2), white);
  p.Paint(Segment(kBadgeX, kBadgeY + 4, kBadgeX, kBadgeY + 9, 2.2), white);
  p.Paint(Segment(kBadgeX - 9, kBadgeY + 9, kBadgeX + 9, kBadgeY - 9, 2.6), white);
}

std::string Encode(const Picture& picture);

std::string Draw(app::IconState state) {
  Picture p;
  const Colour white = Hex(0xffffff);
  if (state == app::IconState::kShout) {
    p.Paint(RoundedRect(2, 2, 62, 62, 10), Hex(0xc43d49));
    p.Paint(RoundedRect(11, 25, 20, 39, 1.5), white);
    p.Paint(Polygon({{19, 25}, {33, 14}, {33, 50}, {19, 39}}), white);
    // The sound: the right-hand arcs of two rings around the cone's mouth.
    const Shape right = [](double x, double) { return x > 38; };
    p.Paint(Both(Ring(33, 32, 12, 3), right), white);
    p.Paint(Both(Ring(33, 32, 20, 3), right), white);
    return Encode(p);
  }
  const bool grey = state == app::IconState::kDisconnected;
  p.Paint(RoundedRect(2, 2, 62, 62, 10), grey ? Hex(0x2b3340) : Hex(0x0b1d3a));
  Folders(p, grey ? Hex(0x7d8794) : Hex(0xdae2ee));
  const Colour badge = [&] {
    switch (state) {
      case app::IconState::kActive: return Hex(0x1f9d55);
      case app::IconState::kBusy: return Hex(0x1264a3);
      case app::IconState::kOffline: return Hex(0xd08a00);
      case app::IconState::kError: return Hex(0xc43d49);
      default: return Hex(0x4a5260);
    }
  }();
  // Repeats the square's colour in a disc 2 pixels wider than the badge, which cuts a gap between
  // badge and folders.
  p.Paint(Circle(kBadgeX, kBadgeY, kBadgeR + 2), grey ? Hex(0x2b3340) : Hex(0x0b1d3a));
  p.Paint(Circle(kBadgeX, kBadgeY, kBadgeR), badge);
  switch (state) {
    case app::IconState::kActive:
      p.Paint(Segment(kBadgeX - 7, kBadgeY, kBadgeX - 2, kBadgeY + 5, 3.4), white);
      p.Paint(Segment(kBadgeX - 2, kBadgeY + 5, kBadgeX + 7, kBadgeY - 5, 3.4), white);
      break;
    case app::IconState::kBusy:
      p.Paint(Ring(kBadgeX, kBadgeY, 9.5, 2.4), white);
      p.Paint(Segment(kBadgeX, kBadgeY, kBadgeX, kBadgeY - 6, 2.4), white);
      p.Paint(Segment(kBadgeX, kBadgeY, kBadgeX + 4.5, kBadgeY + 2, 2.4), white);
      break;
    case app::IconState::kError:
      p.Paint(Segment(kBadgeX, kBadgeY - 8, kBadgeX, kBadgeY + 2, 3.6), white);
      p.Paint(Circle(kBadgeX, kBadgeY + 7.5, 2.2), white);
      break;
    default:  // offline and disconnected: the crossed-out plug
      Plug(p);
      break;
  }
  return Encode(p);
}

void WriteBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The string needs no flushing, but a null callback would make libpng fall back on its own, which
// takes the io pointer for a FILE.
void FlushNothing(png_structp) {}

std::string Encode(const Picture& picture) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rows(static_cast<size_t>(kSide) * kSide * 8);
  for (size_t i = 0; i < picture.Pixels().size(); ++i) {
    const Colour& c = picture.Pixels()[i];
    const std::array<double, 4> channels{c.r, c.g, c.b, c.a};
    for (size_t k = 0; k < 4; ++k) {
      // The clamp keeps the result within 0..65535, as a larger one would wrap in uint16_t. A
      // channel of 0.5 becomes 32768, stored as the bytes 0x80 and 0x00.
      const auto v = static_cast<uint16_t>(std::lround(std::clamp(channels[k], 0.0, 1.0) * 65535));
      rows[i * 8 + k * 2] = static_cast<uint8_t>(v >> 8);  // PNG samples are big-endian
      rows[i * 8 + k * 2 + 1] = static_cast<uint8_t>(v & 0xff);
    }
  }
  std::vector<png_bytep> pointers(kSide);
  // These point into rows, which must keep its size and stay alive until png_write_image returns.
  for (int y = 0; y < kSide; ++y) pointers[y] = rows.data() + static_cast<size_t>(y) * kSide * 8;
  // libpng reports its failures by a long jump; nothing here can fail but
  // memory, so a failure leaves the image empty.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, WriteBytes, FlushNothing);
  png_set_IHDR(png, info, kSide, kSide, 16, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

const IconSet& DefaultIconSet() {
  // A local static is initialised once even when threads race here, and the returned reference
  // stays good until the program exits.
  static const IconSet set = [] {
    IconSet s;
    for (app::IconState state : {app::IconState::kActive, app::IconState::kBusy, app::IconState::kOffline,
                                 app::IconState::kError, app::IconState::kShout, app::IconState::kDisconnected}) {
      s[state] = Draw(state);
    }
    return s;
  }();
  return set;
}

// Stops at the first failure, so images earlier in the map's order may already be written. Files
// that match no state in set are left in the folder.
base::Status WriteIconFolder(const IconSet& set, const std::filesystem::path& folder) {
  if (base::Status st = privatefile::EnsureDir(folder); !st) return base::Fail(base::Wrap(st.error(), "icon folder"));
  for (const auto& [state, bytes] : set) {
    const std::filesystem::path file = folder / (std::string(app::IconStateName(state)) + ".png");
    // An unreadable or oversized image is simply written again.
    if (base::ReadFileLimited(file, kMaxIconFileBytes).value_or("") == bytes) continue;
    if (base::Status st = base::WriteFileAtomic(file, bytes); !st) {
      return base::Fail(base::Wrap(st.error(), base::Sprintf("write %s", file.string())));
    }
  }
  return base::Ok();
}

}  // namespace tavrel::tray
