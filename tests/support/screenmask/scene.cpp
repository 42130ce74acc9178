/*
 * Paints a synthetic room with a display in it, twice: the geometry is the same in both frames,
 * but the display shows green in the first and magenta in the second, with slightly different
 * exposure and fresh noise. Each pixel is computed on its own, by layers from back to front, where
 * a later layer overwrites an earlier one; then light spill, vignette and noise are added.
 * Randomness comes only from the seed, through position hashes for textures and a running
 * generator for noise, so equal arguments repeat the same picture.
 */
#include "support/screenmask/scene.h"

#include <algorithm>
#include <cmath>

namespace screenmask::testsupport {

namespace {

// Channels on the 0 to 255 scale, but unclamped: values may leave that range until the pixel is
// stored.
struct Col {
  double r = 0, g = 0, b = 0;
  Col operator*(double k) const { return {r * k, g * k, b * k}; }
  Col operator+(Col o) const { return {r + o.r, g + o.g, b + o.b}; }
};

// Each step can be undone (an addition, xor-shifts, odd multipliers), so different inputs never
// give the same output.
uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Keeps no state: the value depends on seed, i and j alone. j is mixed on its own first, so that
// (i, j) and (j, i) differ.
double hash01(uint64_t seed, int64_t i, int64_t j) {
  uint64_t h =
      mix(seed ^ mix(static_cast<uint64_t>(i) * 0x100000001b3ull ^ mix(static_cast<uint64_t>(j))));
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them to [0, 1).
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Smooth noise in [0, 1] over a lattice of unit cells.
double valueNoise(uint64_t seed, double x, double y) {
  double fx = std::floor(x), fy = std::floor(y);
  auto i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
  double tx = x - fx, ty = y - fy;
  // Eases the fraction so that the slope is zero at the cell borders and no creases show there:
  // 0.25 becomes 0.15625, 0.5 stays 0.5.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  double a = hash01(seed, i, j), b = hash01(seed, i + 1, j);
  double c = hash01(seed, i, j + 1), d = hash01(seed, i + 1, j + 1);
  // Blends along x on the upper and lower edge, then between the two along y. Neighbouring cells
  // share their corner values, so the noise is continuous.
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Sensor noise: a fast generator and a near-Gaussian sum of uniforms.
struct Noise {
  // Must not be zero, since the xor-shifts would then yield zero forever.
  uint64_t s;
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
  // Four uniforms have mean 2 and variance 4/12, so subtracting 2 and multiplying by the square
  // root of 3 gives mean 0 and variance 1, within about ±3.46.
  double gauss() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508; }
};

// Counts the edges crossed by a ray towards larger x; an odd number means inside. The first
// condition rules out horizontal edges, so the division never has a zero divisor.
bool inside(const std::array<PointF, 4>& q, double x, double y) {
  bool in = false;
  for (size_t i = 0, j = 3; i < 4; j = i++) {
    if ((q[i].y > y) != (q[j].y > y) &&
        x < (q[j].x - q[i].x) * (y - q[i].y) / (q[j].y - q[i].y) + q[i].x)
      in = !in;
  }
  return in;
}

double distanceTo(const std::array<PointF, 4>& q, double x, double y) {
  if (inside(q, x, y)) return 0;
  double best = 1e300;
  for (size_t i = 0; i < 4; ++i) {
    PointF p = q[i], r = q[(i + 1) % 4];
    double dx = r.x - p.x, dy = r.y - p.y;
    // Position of the nearest point along the edge, held to its ends. For the edge (0,0)-(10,0)
    // and the point (13,4), 1.3 becomes 1 and the distance is 5.
    double t = std::clamp(((x - p.x) * dx + (y - p.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    best = std::min(best, std::hypot(x - (p.x + t * dx), y - (p.y + t * dy)));
  }
  return best;
}

bool inEllipse(double x, double y, double cx, double cy, double rx, double ry) {
  double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1;
}

}  // namespace

// Tests the pixel's centre, as makeScene() does. This is geometry only: pixels hidden by something
// in front of the display count as well.
bool Scene::onDisplay(int x, int y) const {
  return inside(display, x + 0.5, y + 0.5);
}

Scene makeScene(int width, int height, uint64_t seed) {
  Scene s;
  s.width = width;
  s.height = height;
  const double W = width, H = height;
  s.display = {PointF{0.30 * W, 0.18 * H}, PointF{0.74 * W, 0.25 * H}, PointF{0.72 * W, 0.70 * H},
               PointF{0.33 * W, 0.65 * H}};
  // The bezel: the display's corners pushed out from its centre.
  std::array<PointF, 4> bezel;
  // The mean of the four corners, for example (0.30 + 0.74 + 0.72 + 0.33) / 4 = 0.5225.
  PointF mid{0.5225 * W, 0.445 * H};
  for (size_t i = 0; i < 4; ++i)
    bezel[i] = {mid.x + (s.display[i].x - mid.x) * 1.05, mid.y + (s.display[i].y - mid.y) * 1.07};
  s.occluderCentre = {0.50 * W, 0.71 * H};
  s.occluderRadiusX = 0.075 * W;
  s.occluderRadiusY = 0.14 * H;
  // Below a width of 250 the minimum applies, so that the stand does not vanish between pixel
  // centres.
  const double standX = 0.64 * W, standHalf = std::max(1.0, 0.004 * W);
  const double spillReach = 0.03 * W;

  const Col green{35, 215, 75}, magenta{220, 45, 205};
  for (int frame = 0; frame < 2; ++frame) {
    const Col paint = frame == 0 ? green : magenta;
    const double exposure = frame == 0 ? 1.0 : 1.01;
    // Each frame gets its own noise sequence; setting the lowest bit keeps the state from being
    // zero.
    Noise noise{mix(seed * 2 + static_cast<uint64_t>(frame) + 1) | 1};
    std::vector<uint8_t>& out = frame == 0 ? s.a : s.b;
    // Fills in the alpha bytes too, as the pixel loop writes only the three colour channels.
    out.assign(static_cast<size_t>(width) * height * 4, 255);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // u and v are fractions of the image, so the scene keeps its layout at any size.
        const double px = x + 0.5, py = y + 0.5, u = px / W, v = py / H;
        // The room, lit from the window on the left.
        double light = 1.15 - 0.45 * u + 0.1 * std::sin(v * 3.0);
        double tex = 0.88 + 0.2 * valueNoise(seed, u * 9, v * 6) +
                     0.05 * valueNoise(seed + 7, u * 80, v * 60);
        Col c = Col{178, 166, 146} * (light * tex);
        if (v > 0.80) {  // desk top, wood grain
          double grain = 1 + 0.12 * std::sin(u * 95 + 4 * std::sin(v * 23)) +
                         0.1 * (valueNoise(seed + 3, u * 40, v * 8) - 0.5);
          c = Col{126, 84, 52} * (grain * (1.05 - 0.3 * u));
        }
        if (u > 0.80 && u < 0.97 && v > 0.08 && v < 0.78) {  // bookshelf
          // Position within one of four shelves, 0 at its top: v = 0.325 gives 1.4, so 0.4 of the
          // second shelf. The first 0.06 is the board.
          double shelf = std::fmod((v - 0.08) / 0.7 * 4, 1.0);
          if (shelf < 0.06 || u < 0.81 || u > 0.96) {
            c = Col{70, 48, 32};
          } else {
            auto book = static_cast<int64_t>(u * 160);
            double k = hash01(seed + 11, book, static_cast<int64_t>(v * 4 / 0.7));
            // The second hash sets how far down the book's top lies; above it the colour is
            // darkened to a gap.
            c = Col{40 + 150 * k, 50 + 90 * hash01(seed, book, 3), 60 + 120 * (1 - k)} *
                (shelf > 0.15 + 0.5 * hash01(seed, book, 5) ? 0.95 : 0.25);
          }
        }
        if (inEllipse(px, py, 0.12 * W, 0.66 * H, 0.06 * W, 0.11 * H) ||
            inEllipse(px, py, 0.07 * W, 0.70 * H, 0.04 * W, 0.07 * H)) {  // plant
          c = Col{45, 110 + 40 * valueNoise(seed + 5, u * 60, v * 60), 42};
        }
        if (u > 0.08 && u < 0.16 && v > 0.70 && v < 0.80) c = Col{150, 70, 50};  // its pot
        bool pane = false;
        if (u > 0.04 && u < 0.16 && v > 0.08 && v < 0.30) {  // window
          // The window without its outer frame and the thin bar in the middle. Panes get no spill,
          // vignette or exposure change, so apart from noise they are equal in both frames.
          pane = u > 0.046 && u < 0.154 && v > 0.09 && v < 0.29 && std::fabs(u - 0.10) > 0.002;
          c = pane ? Col{253, 252, 250} : Col{215, 212, 205};
        }
        bool lit = false;  // shows the paint itself
        if (inside(bezel, px, py)) c = Col{24, 24, 27};
        if (inside(s.display, px, py)) {
          double angle = 0.86 + 0.14 * (1 - (u - 0.30) / 0.44);
          // The paint fades from full strength at u = 0.30 to 0.86 at u = 0.74. c still holds the
          // bezel's colour here, so the bezel has to be drawn first.
          c = paint * angle + c * 0.05;
          lit = true;
        }
        // In front of the display: a head and shoulders, and a microphone on a stand.
        if (inEllipse(px, py, s.occluderCentre.x, s.occluderCentre.y, s.occluderRadiusX,
                      s.occluderRadiusY) ||
            inEllipse(px, py, 0.5 * W, 1.02 * H, 0.2 * W, 0.12 * H) ||
            (std::fabs(px - 0.5 * W) < 0.03 * W && v > 0.8 && v < 0.95)) {
          double shade = 0.7 + 0.3 * valueNoise(seed + 9, u * 30, v * 30);
          c = Col{62, 46, 36} * shade;
          // Whatever covers the display no longer shows the paint, but it does receive the spill
          // below, at full strength because its distance is 0.
          lit = false;
        }
        if ((std::fabs(px - standX) < standHalf && v > 0.50) ||
            inEllipse(px, py, standX, 0.50 * H, 0.018 * W, 0.03 * H)) {
          c = Col{40, 40, 44};
          lit = false;
        }
        if (!lit && !pane) {  // the display's light falling on what is near it
          double d = distanceTo(s.display, px, py);
          // Past eight reaches the spill is under 0.02 of a level, so it is left out.
          if (d < 8 * spillReach) c = c + paint * (0.18 * std::exp(-d / spillReach));
        }
        double dx = u - 0.5, dy = v - 0.5;
        double vignette = 1 - 0.35 * (dx * dx + dy * dy);
        uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
        const double ch[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
          double val = ch[k] * (pane ? 1.0 : vignette * exposure);
          // Noise grows with brightness: the deviation is 2.5 at black and 4.9 at 200.
          val += noise.gauss() * (2.5 + 0.012 * val);
          // Clamped before the cast, because noise can push a value below 0 or above 255.
          p[k] = static_cast<uint8_t>(std::clamp(std::lround(val), 0l, 255l));
        }
      }
    }
  }
  return s;
}

}  // namespace screenmask::testsupport
