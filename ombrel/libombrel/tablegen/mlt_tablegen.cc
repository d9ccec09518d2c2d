// Writes the constant tables of the MLT coder as C source (mlt_tables.c); run at build time.
//   mlt_tablegen <output.c>
// Every table comes from a formula or from the model stated beside it. Rounding is to nearest
// with halves away from zero, saturated to 16 bits, unless a table says otherwise. The program
// checks what the coder relies on (complete codes of at most 16 bits, tree walks, exact
// divisions, sum bounds) and fails without writing anything when a check does not hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Gains of the transform -------------------------------------------------------------------
// Both DCT-IVs use one factorisation: sum/difference butterflies on neighbouring pairs (five
// stages, 320 -> 32 blocks of 10), a 10 x 10 core matrix, then five rotation stages (10 to 160
// pairs). Relative to the plain DCT-IV, y(k) = sum x(n) cos(pi/320 (n + 1/2)(k + 1/2)):
//   analysis  = core gain / 32 (five halving stages),
//   synthesis = core gain x last rotation gain / 2 (one halving stage).
// Applying the plain DCT-IV twice gives 160 x. The windowed fold and the overlap-add return the
// input when  analysis window x synthesis window x analysis x synthesis x 160 = 1.
// The analysis window amplitude 1/2 keeps the folded samples within 16 bits at full scale; the
// analysis core gain sets the coefficient scale (about 1/32 of an orthonormal transform) and
// keeps every stage within 16 bits for any input the magnitude shift lets through.
constexpr double kAnalysisWindowGain = 0.5;
constexpr double kAnalysisCoreGain = 0.28;
constexpr double kSynthesisCoreGain = 0.7;
constexpr double kSynthesisLastRotationGain = 2.0;

// ---- Fixed per-category constants -------------------------------------------------------------
constexpr int kDim[8] = {2, 2, 2, 4, 4, 5, 5, 1};
constexpr int kVectors[8] = {10, 10, 10, 5, 5, 4, 4, 20};
constexpr int kMaxBin[8] = {13, 9, 6, 4, 3, 2, 1, 1};
constexpr int kExpectedBits[8] = {52, 47, 43, 37, 29, 22, 16, 0};

// Dead zone: a magnitude m (in steps) is coded as floor(m + kRounding).
constexpr double kRounding = 0.35;
// Laplacian model of the coefficients of a region with unit standard deviation.
const double kLaplaceScale = 1.0 / std::sqrt(2.0);
// Region power differences d = -12..11 weigh kDiffRatio^|d|.
constexpr double kDiffRatio = 0.6;
constexpr int kMaxCodeLength = 16;
// Tonal regions are peakier than the Laplacian model: steps 25% above the fitted ones keep tone
// and sweep frames within their bits (chosen on tones of 150 Hz to 6.5 kHz and sweeps).
constexpr double kStepMargin = 1.25;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "mlt_tablegen: %s\n", what.c_str());
  std::exit(1);
}

int16_t Q(double v) {  // nearest, halves away from zero, saturated
  double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  if (r > 32767) r = 32767;
  if (r < -32768) r = -32768;
  return static_cast<int16_t>(r);
}

// Deterministic pseudo-random numbers for the bias and dither tables (32-bit LCG).
struct Lcg {
  uint32_t s;
  uint32_t Next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// Length-limited Huffman code lengths by package-merge: optimal among complete codes whose
// lengths do not exceed `limit`. Ties are broken by symbol index so the result is reproducible.
std::vector<int> LimitedLengths(const std::vector<double>& w, int limit) {
  const int n = static_cast<int>(w.size());
  if (n < 2 || (1ll << limit) < n) Fail("bad code size");
  struct Item {
    double w;
    std::vector<uint16_t> cnt;
  };
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return w[a] < w[b]; });
  std::vector<Item> leaves;
  for (int i : order) {
    Item it{w[i], std::vector<uint16_t>(n, 0)};
    it.cnt[i] = 1;
    leaves.push_back(std::move(it));
  }
  std::vector<Item> cur = leaves;
  for (int level = 1; level < limit; level++) {
    std::vector<Item> packages;
    for (size_t i = 0; i + 1 < cur.size(); i += 2) {
      Item p{cur[i].w + cur[i + 1].w, cur[i].cnt};
      for (int s = 0; s < n; s++) p.cnt[s] += cur[i + 1].cnt[s];
      packages.push_back(std::move(p));
    }
    std::vector<Item> merged;
    size_t a = 0, b = 0;
    while (a < leaves.size() || b < packages.size()) {
      if (b >= packages.size() || (a < leaves.size() && leaves[a].w <= packages[b].w)) {
        merged.push_back(leaves[a++]);
      } else {
        merged.push_back(packages[b++]);
      }
    }
    cur = std::move(merged);
  }
  std::vector<int> len(n, 0);
  for (int i = 0; i < 2 * n - 2; i++)
    for (int s = 0; s < n; s++) len[s] += cur[i].cnt[s];
  return len;
}

struct Code {
  std::vector<int> len;
  std::vector<uint32_t> code;
  std::vector<std::pair<int, int>> tree;  // n - 1 nodes
};

// Canonical codes (shorter first, then by value) and the decoder tree; checks completeness and
// that walking each code ends at its own value.
Code MakeCode(const std::vector<double>& w) {
  Code c;
  const int n = static_cast<int>(w.size());
  c.len = LimitedLengths(w, kMaxCodeLength);
  double kraft = 0;
  for (int l : c.len) {
    if (l < 1 || l > kMaxCodeLength) Fail("code length out of range");
    kraft += std::ldexp(1.0, -l);
  }
  if (kraft != 1.0) Fail("code is not complete");
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return c.len[a] < c.len[b]; });
  c.code.assign(n, 0);
  uint32_t next = 0;
  int prev_len = c.len[order[0]];
  for (int k = 0; k < n; k++) {
    int s = order[k];
    next <<= (c.len[s] - prev_len);
    prev_len = c.len[s];
    c.code[s] = next++;
  }
  const int kUnset = 1 << 20;
  c.tree.assign(1, {kUnset, kUnset});
  for (int s = 0; s < n; s++) {
    int node = 0;
    for (int b = c.len[s] - 1; b >= 0; b--) {
      int bit = (c.code[s] >> b) & 1;
      int& slot = bit ? c.tree[node].second : c.tree[node].first;
      if (b == 0) {
        if (slot != kUnset) Fail("code is not prefix-free");
        slot = -s;
      } else {
        if (slot == kUnset) {
          slot = static_cast<int>(c.tree.size());
          c.tree.push_back({kUnset, kUnset});
        } else if (slot <= 0) {
          Fail("code is not prefix-free");
        }
        node = bit ? c.tree[node].second : c.tree[node].first;
      }
    }
  }
  if (static_cast<int>(c.tree.size()) != n - 1) Fail("tree size");
  for (auto& nd : c.tree)
    if (nd.first == kUnset || nd.second == kUnset) Fail("tree has an empty branch");
  for (int s = 0; s < n; s++) {  // the walk the decoder does
    int node = 0, steps = 0;
    for (int b = c.len[s] - 1;; b--) {
      int bit = (c.code[s] >> b) & 1;
      node = bit ? c.tree[node].second : c.tree[node].first;
      steps++;
      if (node <= 0) break;
    }
    if (-node != s || steps != c.len[s]) Fail("tree walk does not end at its value");
  }
  return c;
}

// Vector model of a category: value k weighs r^k, a vector the product.
struct VectorModel {
  int entries;
  std::vector<int> sum;  // sum of values per index
  std::vector<int> nz;   // non-zero values per index
};

VectorModel MakeVectorModel(int cat) {
  VectorModel m;
  const int base = kMaxBin[cat] + 1;
  m.entries = 1;
  for (int d = 0; d < kDim[cat]; d++) m.entries *= base;
  for (int idx = 0; idx < m.entries; idx++) {
    int s = 0, z = 0, v = idx;
    for (int d = 0; d < kDim[cat]; d++) {
      s += v % base;
      z += (v % base) != 0;
      v /= base;
    }
    m.sum.push_back(s);
    m.nz.push_back(z);
  }
  return m;
}

std::vector<double> Weights(const VectorModel& m, double r) {
  int maxsum = *std::max_element(m.sum.begin(), m.sum.end());
  std::vector<double> pw(maxsum + 1, 1.0);
  for (int i = 1; i <= maxsum; i++) pw[i] = pw[i - 1] * r;
  std::vector<double> w;
  for (int s : m.sum) w.push_back(pw[s]);
  return w;
}

// Bits of one region under the model: entropy of the vectors plus the sign bits.
double ModelRegionBits(int cat, const VectorModel& m, double r) {
  std::vector<double> w = Weights(m, r);
  double total = 0;
  for (double x : w) total += x;
  double bits = 0;
  for (size_t i = 0; i < w.size(); i++) {
    double p = w[i] / total;
    bits += p * (-std::log2(p) + m.nz[i]);
  }
  return bits * kVectors[cat];
}

double HuffmanRegionBits(int cat, const VectorModel& m, double r, const Code& c) {
  std::vector<double> w = Weights(m, r);
  double total = 0;
  for (double x : w) total += x;
  double bits = 0;
  for (size_t i = 0; i < w.size(); i++) bits += w[i] / total * (c.len[i] + m.nz[i]);
  return bits * kVectors[cat];
}

// r of a category: the model's region costs the category's expected bits (bisection), rounded
// to 1/10000 so that the tables do not depend on the last bits of the math library.
double FitRatio(int cat, const VectorModel& m) {
  double lo = 1e-6, hi = 1 - 1e-6;
  for (int i = 0; i < 100; i++) {
    double mid = (lo + hi) / 2;
    if (ModelRegionBits(cat, m, mid) < kExpectedBits[cat])
      lo = mid;
    else
      hi = mid;
  }
  return std::floor((lo + hi) / 2 * 10000 + 0.5) / 10000;
}

// ---- Output ------------------------------------------------------------------------------------
struct Out {
  FILE* f;
  void Line(const std::string& s) { std::fprintf(f, "%s\n", s.c_str()); }
  template <typename T>
  void Array(const std::string& decl, const std::vector<T>& v, int per_line = 12) {
    std::fprintf(f, "%s = {", decl.c_str());
    for (size_t i = 0; i < v.size(); i++) {
      if (i % per_line == 0) std::fprintf(f, "\n   ");
      std::fprintf(f, " %ld,", static_cast<long>(v[i]));
    }
    std::fprintf(f, "\n};\n\n");
  }
};

std::string Num(int v) { return std::to_string(v); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: mlt_tablegen <output.c>");
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) Fail("cannot write " + tmp);
  Out o{f};
  o.Line("/* Written by mlt_tablegen; do not edit. */");
  o.Line("#include \"ombrel/libombrel/mlt_tables.h\"");
  o.Line("");

  // Windows: w(n) = gain * sin(pi (n + 1/2) / 640), n = 0..319 (the window is symmetric).
  const double synthesis_window_gain =
      1.0 / (160.0 * kAnalysisWindowGain * (kAnalysisCoreGain / 32) *
             (kSynthesisCoreGain * kSynthesisLastRotationGain / 2));
  if (synthesis_window_gain * 8192 > 32767.5) Fail("synthesis window does not fit");
  std::vector<int16_t> aw, sw;
  for (int n = 0; n < 320; n++) {
    double s = std::sin(kPi * (n + 0.5) / 640);
    aw.push_back(Q(32768 * kAnalysisWindowGain * s));
    sw.push_back(Q(8192 * synthesis_window_gain * s));
  }
  o.Line("/* Analysis window: Q15 of " + std::to_string(kAnalysisWindowGain) +
         " sin(pi (n + 1/2) / 640). */");
  o.Array("const int16_t mlt_analysis_window[MLT_FRAME_SIZE]", aw);
  o.Line("/* Synthesis window: Q13 of " + std::to_string(synthesis_window_gain) +
         " sin(pi (n + 1/2) / 640); the gain makes analysis then synthesis return the input. */");
  o.Array("const int16_t mlt_synthesis_window[MLT_FRAME_SIZE]", sw);

  // Rotation stages: a block of N = 2M values (N = 20..320) takes pair n from the two
  // half-size transforms; angle e(n) = pi (n + 1/2) / (2N); cosine = g cos e, minus_sine =
  // -g sin e. Analysis Q15 with g = 1; synthesis Q14 with g = 1, and g = 2 in the last stage.
  for (int side = 0; side < 2; side++) {
    const char* p = side == 0 ? "a" : "s";
    for (int st = 0; st < 5; st++) {
      int m = 10 << st, n = 2 * m;
      double g = (side == 1 && st == 4) ? kSynthesisLastRotationGain : 1.0;
      double scale = side == 0 ? 32768 : 16384;
      std::fprintf(f, "static const cos_msin_t mlt_%s_cos_msin_%d[%d] = {", p, m, m);
      for (int k = 0; k < m; k++) {
        double e = kPi * (k + 0.5) / (2.0 * n);
        if (k % 4 == 0) std::fprintf(f, "\n   ");
        std::fprintf(f, " {%d, %d},", Q(scale * g * std::cos(e)), Q(-scale * g * std::sin(e)));
      }
      std::fprintf(f, "\n};\n\n");
    }
    o.Line(std::string("const cos_msin_t* const mlt_") + p +
           "_cos_msin_table[MLT_NUM_STAGES] = {mlt_" + p + "_cos_msin_10, mlt_" + p +
           "_cos_msin_20, mlt_" + p + "_cos_msin_40, mlt_" + p + "_cos_msin_80, mlt_" + p +
           "_cos_msin_160};\n");
  }

  // Core matrices: Q15 of g cos(pi/10 (n + 1/2)(k + 1/2)), [k][n].
  for (int side = 0; side < 2; side++) {
    double g = side == 0 ? kAnalysisCoreGain : kSynthesisCoreGain;
    std::vector<int16_t> core;
    for (int k = 0; k < 10; k++) {
      double row = 0;
      for (int n = 0; n < 10; n++) {
        core.push_back(Q(32768 * g * std::cos(kPi / 10 * (n + 0.5) * (k + 0.5))));
        row += std::abs(core.back());
      }
      if (side == 0 && row * 32768.0 + 16384 >= 2147483648.0) Fail("analysis core sum bound");
    }
    o.Line("/* Core DCT-IV of 10: Q15 of " + std::to_string(g) +
           " cos(pi/10 (n + 1/2)(k + 1/2)), row k, column n. */");
    std::fprintf(f, "const int16_t mlt_%s_core[MLT_CORE_SIZE][MLT_CORE_SIZE] = {",
                 side == 0 ? "a" : "s");
    for (int k = 0; k < 10; k++) {
      std::fprintf(f, "\n    {");
      for (int n = 0; n < 10; n++) std::fprintf(f, "%d%s", core[k * 10 + n], n < 9 ? ", " : "");
      std::fprintf(f, "},");
    }
    std::fprintf(f, "\n};\n\n");
  }

  // Bias and dither: seeded LCG; analysis bias uniform in -8..8, synthesis bias in -2..2,
  // dither bits uniform.
  {
    Lcg g{0x6d6c7431u};
    std::vector<int16_t> ab, sb, di;
    for (int i = 0; i < 320; i++) ab.push_back(static_cast<int16_t>(g.Next() % 17) - 8);
    for (int i = 0; i < 320; i++) sb.push_back(static_cast<int16_t>(g.Next() % 5) - 2);
    for (int i = 0; i < 320; i++) di.push_back(static_cast<int16_t>((g.Next() >> 7) & 1));
    o.Line("/* Analysis bias: LCG (seed 0x6d6c7431), uniform -8..8. */");
    o.Array("const int16_t mlt_a_bias[MLT_FRAME_SIZE]", ab, 20);
    o.Line("/* Synthesis bias: the same generator continued, uniform -2..2. */");
    o.Array("const int16_t mlt_s_bias[MLT_FRAME_SIZE]", sb, 20);
    o.Line("/* Synthesis dither: the same generator continued, one bit each. */");
    o.Array("const int16_t mlt_s_dither[MLT_FRAME_SIZE]", di, 20);
  }

  // Region power tables: standard deviation 2^(i/2) for power index i = p - 24.
  {
    std::vector<int16_t> sd, inv;
    for (int p = 0; p < 64; p++) {
      sd.push_back(Q(std::pow(2.0, (p - 24) / 2.0)));
      inv.push_back(Q(16384 * std::pow(2.0, (24 - p) / 2.0)));
    }
    o.Line("/* Integer standard deviation: round(2^((p - 24) / 2)), saturated. */");
    o.Array("const int16_t mlt_std_table[MLT_POWER_TABLE_SIZE]", sd, 8);
    o.Line("/* Standard deviation inverse: Q14 of 2^((24 - p) / 2), saturated. */");
    o.Array("const int16_t mlt_std_inv_table[MLT_POWER_TABLE_SIZE]", inv, 8);
  }

  // Vector codes: fit r per category, derive the step sizes from the fitted r.
  std::vector<VectorModel> models;
  std::vector<double> ratio;
  std::vector<Code> codes;
  for (int c = 0; c < 7; c++) {
    models.push_back(MakeVectorModel(c));
    ratio.push_back(FitRatio(c, models[c]));
    codes.push_back(MakeCode(Weights(models[c], ratio[c])));
  }
  // Step of category c = step0 * 2^(c/2) (in standard deviations). Laplacian data quantized
  // with step D falls off by exp(-D / b) per step; step0 is the least-squares fit (in log) of
  // step0 * 2^(c/2) to -b ln r_c over categories 0..6, times kStepMargin.
  double log_step0 = 0;
  for (int c = 0; c < 7; c++)
    log_step0 += std::log(-kLaplaceScale * std::log(ratio[c])) - c / 2.0 * std::log(2.0);
  log_step0 /= 7;
  const double step0 = std::exp(log_step0) * kStepMargin;
  std::vector<double> step;
  std::vector<int16_t> step_inv, dz, dz_low, inv_mb;
  for (int c = 0; c < 8; c++) {
    step.push_back(step0 * std::pow(2.0, c / 2.0));
    step_inv.push_back(Q(8192 / step[c]));
    int dz15 = Q(32768 * kRounding);
    dz.push_back(static_cast<int16_t>(dz15 >> 2));
    dz_low.push_back(static_cast<int16_t>(dz15 & 3));
    // Inverse of max bin + 1: ceil(2^15 / (mb + 1)); exact for every index of the category.
    int b = kMaxBin[c] + 1;
    int inv = (32768 + b - 1) / b;
    int entries = c < 7 ? models[c].entries : 2;
    for (int i = 0; i < entries; i++)
      if (((i * inv) >> 15) != i / b) Fail("inverse of max bin + 1 is not exact");
    inv_mb.push_back(static_cast<int16_t>(inv));
  }
  o.Line("/* Step size inverse: Q13 of 1 / (step0 2^(c/2)), step0 = " + std::to_string(step0) +
         " standard deviations (fitted to the vector code model below). */");
  o.Array("const int16_t mlt_step_size_inverse[MLT_NUM_CATEGORIES]", step_inv);
  o.Line("/* Dead zone: a magnitude of m steps is coded as floor(m + " + std::to_string(kRounding) +
         "); Q15 of it, in Q13 plus two low bits. */");
  o.Array("const int16_t mlt_dead_zone[MLT_NUM_CATEGORIES]", dz);
  o.Array("const int16_t mlt_dead_zone_low_bits[MLT_NUM_CATEGORIES]", dz_low);
  o.Array("const int16_t mlt_vector_dimension[MLT_NUM_CATEGORIES]",
          std::vector<int>(kDim, kDim + 8));
  o.Array("const int16_t mlt_number_of_vectors[MLT_NUM_CATEGORIES]",
          std::vector<int>(kVectors, kVectors + 8));
  o.Array("const int16_t mlt_max_bin[MLT_NUM_CATEGORIES]", std::vector<int>(kMaxBin, kMaxBin + 8));
  o.Line(
      "/* ceil(2^15 / (max bin + 1)): (i * inverse) >> 15 == i / (max bin + 1) for every index. "
      "*/");
  o.Array("const int16_t mlt_max_bin_plus_one_inverse[MLT_NUM_CATEGORIES]", inv_mb);
  o.Array("const int16_t mlt_expected_bits[MLT_NUM_CATEGORIES]",
          std::vector<int>(kExpectedBits, kExpectedBits + 8));

  // Centroids: Laplacian (scale b = 1/sqrt(2)) over the interval of bin k,
  // [(k - rounding) D, (k + 1 - rounding) D), open above for the top bin; Q12.
  {
    std::fprintf(f,
                 "/* Centroids: mean of a Laplacian (b = 1/sqrt(2)) over each bin's interval "
                 "[(k - %.2f) D, (k + %.2f) D), the top bin open above; Q12. */\n",
                 kRounding, 1 - kRounding);
    std::fprintf(f, "const int16_t mlt_centroids[MLT_NUM_CATEGORIES][16] = {");
    const double b = kLaplaceScale;
    for (int c = 0; c < 8; c++) {
      std::fprintf(f, "\n    {");
      for (int k = 0; k < 16; k++) {
        double v = 0;
        if (k >= 1 && k <= kMaxBin[c]) {
          double a = (k - kRounding) * step[c];
          if (k == kMaxBin[c])
            v = a + b;
          else
            v = a + b - step[c] / std::expm1(step[c] / b);
        }
        std::fprintf(f, "%d%s", Q(4096 * v), k < 15 ? ", " : "");
      }
      std::fprintf(f, "},");
    }
    std::fprintf(f, "\n};\n\n");
  }

  // Region power difference codes: d = -12..11 (value d + 12) weighs 0.6^|d|; the same code in
  // every row (row 0 is not used: region 0 is sent in 5 bits).
  {
    std::vector<double> w;
    for (int v = 0; v < 24; v++) w.push_back(std::pow(kDiffRatio, std::abs(v - 12)));
    Code c = MakeCode(w);
    std::fprintf(f,
                 "/* Region power differences: value d + 12 weighs %.2f^|d|; canonical Huffman "
                 "limited to 16 bits. */\n",
                 kDiffRatio);
    std::fprintf(f, "const int8_t mlt_diff_power_bits[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS] = {");
    for (int r = 0; r < 14; r++) {
      std::fprintf(f, "\n    {");
      for (int v = 0; v < 24; v++) std::fprintf(f, "%d%s", c.len[v], v < 23 ? ", " : "");
      std::fprintf(f, "},");
    }
    std::fprintf(
        f, "\n};\n\nconst uint16_t mlt_diff_power_codes[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS] = {");
    for (int r = 0; r < 14; r++) {
      std::fprintf(f, "\n    {");
      for (int v = 0; v < 24; v++) std::fprintf(f, "%u%s", c.code[v], v < 23 ? ", " : "");
      std::fprintf(f, "},");
    }
    std::fprintf(
        f,
        "\n};\n\nconst int16_t mlt_diff_power_tree[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS - 1][2] = {");
    for (int r = 0; r < 14; r++) {
      std::fprintf(f, "\n    {");
      for (int k = 0; k < 23; k++)
        std::fprintf(f, "{%d, %d}%s", c.tree[k].first, c.tree[k].second, k < 22 ? ", " : "");
      std::fprintf(f, "},");
    }
    std::fprintf(f, "\n};\n\n");
  }

  // Vector codes.
  std::vector<int> entries;
  for (int c = 0; c < 7; c++) {
    const Code& code = codes[c];
    entries.push_back(models[c].entries);
    std::fprintf(f,
                 "/* Category %d: value k weighs %.4f^k, a vector the product (model region cost "
                 "%.2f bits, Huffman %.2f, expected %d). */\n",
                 c, ratio[c], ModelRegionBits(c, models[c], ratio[c]),
                 HuffmanRegionBits(c, models[c], ratio[c], code), kExpectedBits[c]);
    o.Array("static const int8_t mlt_vector_bits_" + Num(c) + "[" + Num(models[c].entries) + "]",
            code.len, 25);
    o.Array("static const uint16_t mlt_vector_codes_" + Num(c) + "[" + Num(models[c].entries) + "]",
            code.code, 16);
    std::fprintf(f, "static const int16_t mlt_vector_tree_%d[%d][2] = {", c, models[c].entries - 1);
    for (int k = 0; k < models[c].entries - 1; k++) {
      if (k % 8 == 0) std::fprintf(f, "\n   ");
      std::fprintf(f, " {%d, %d},", code.tree[k].first, code.tree[k].second);
    }
    std::fprintf(f, "\n};\n\n");
  }
  o.Array("const int16_t mlt_vector_entries[MLT_NUM_CATEGORIES - 1]", entries);
  std::string bits = "const int8_t* const mlt_vector_bits[MLT_NUM_CATEGORIES - 1] = {";
  std::string cds = "const uint16_t* const mlt_vector_codes[MLT_NUM_CATEGORIES - 1] = {";
  std::string trs = "const int16_t (*const mlt_vector_tree[MLT_NUM_CATEGORIES - 1])[2] = {";
  for (int c = 0; c < 7; c++) {
    std::string sep = c < 6 ? ", " : "};";
    bits += "mlt_vector_bits_" + Num(c) + sep;
    cds += "mlt_vector_codes_" + Num(c) + sep;
    trs += "mlt_vector_tree_" + Num(c) + sep;
  }
  o.Line(bits);
  o.Line(cds);
  o.Line(trs);

  if (std::fclose(f) != 0) Fail("write failed");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) Fail("cannot rename to " + path);
  return 0;
}
