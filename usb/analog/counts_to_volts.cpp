// Counts to volts.  Every range is a straight line over the 16-bit count: volts =
// count x scale + offset, with scale a small multiple of a power of two and offset 0 or
// minus the span's half, so the line gives exactly what the stepwise rule (divide by
// 65536, map to -1 .. 1 when bipolar, double, multiply by five) gives.
#include "adc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace korix {

namespace {

struct Line {
    double scale;
    double offset;
};

constexpr Line LineOf(std::uint8_t code) {
    const double span = ((code & 2) ? 1.0 : 2.0) * ((code & 4) ? 1.0 : 5.0);
    return (code & 1) ? Line{2 * span / 65536, -span} : Line{span / 65536, 0.0};
}

constexpr std::array<Line, 8> kLines = {LineOf(0), LineOf(1), LineOf(2), LineOf(3),
                                        LineOf(4), LineOf(5), LineOf(6), LineOf(7)};

// The channels' lines are laid out over a period that is a whole number of runs of 8
// counts: the kernels below take 8 counts at a time.
constexpr std::size_t kRun = 8;
constexpr std::size_t kStackPeriod = 128;

using Kernel = void (*)(const std::uint16_t* counts, std::size_t periods, std::size_t period,
                        const double* scale, const double* offset, double* volts);

void PortableKernel(const std::uint16_t* counts, std::size_t periods, std::size_t period,
                    const double* scale, const double* offset, double* volts) {
    for (std::size_t p = 0; p < periods; ++p, counts += period, volts += period)
        for (std::size_t j = 0; j < period; ++j)
            volts[j] = counts[j] * scale[j] + offset[j];
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same arithmetic (an exact integer to double conversion, one multiply, one add), two
// or four counts per instruction.
[[gnu::target("sse2")]] void Sse2Kernel(const std::uint16_t* counts, std::size_t periods,
                                        std::size_t period, const double* scale,
                                        const double* offset, double* volts) {
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t p = 0; p < periods; ++p, counts += period, volts += period)
        for (std::size_t j = 0; j < period; j += kRun) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + j));
            const __m128i lo = _mm_unpacklo_epi16(w, zero);
            const __m128i hi = _mm_unpackhi_epi16(w, zero);
            const __m128d d[4] = {_mm_cvtepi32_pd(lo), _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0xEE)),
                                  _mm_cvtepi32_pd(hi),
                                  _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0xEE))};
            for (std::size_t k = 0; k < 4; ++k)
                _mm_storeu_pd(volts + j + 2 * k,
                              _mm_add_pd(_mm_mul_pd(d[k], _mm_loadu_pd(scale + j + 2 * k)),
                                         _mm_loadu_pd(offset + j + 2 * k)));
        }
}

[[gnu::target("avx2")]] void Avx2Kernel(const std::uint16_t* counts, std::size_t periods,
                                        std::size_t period, const double* scale,
                                        const double* offset, double* volts) {
    for (std::size_t p = 0; p < periods; ++p, counts += period, volts += period)
        for (std::size_t j = 0; j < period; j += kRun) {
            const __m256i w = _mm256_cvtepu16_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + j)));
            const __m256d d0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(w));
            const __m256d d1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1));
            _mm256_storeu_pd(volts + j, _mm256_add_pd(_mm256_mul_pd(d0, _mm256_loadu_pd(scale + j)),
                                                      _mm256_loadu_pd(offset + j)));
            _mm256_storeu_pd(volts + j + 4,
                             _mm256_add_pd(_mm256_mul_pd(d1, _mm256_loadu_pd(scale + j + 4)),
                                           _mm256_loadu_pd(offset + j + 4)));
        }
}

Kernel ChooseKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Avx2Kernel;
    if (__builtin_cpu_supports("sse2")) return Sse2Kernel;
    return PortableKernel;
}
#else
Kernel ChooseKernel() {
    return PortableKernel;
}
#endif

const Kernel kKernel = ChooseKernel();

} // namespace

double CountToVolts(double count, std::uint8_t rangeCode) {
    const Line& l = kLines[rangeCode & 7];
    return count * l.scale + l.offset;
}

void CountsToVolts(const std::uint16_t* counts, std::size_t n, const std::uint8_t* codes,
                   std::size_t codeCount, double* volts) {
    if (n == 0 || codeCount == 0) return;
    // The first few counts one at a time, so that the runs write whole 32-byte lines of volts
    // (at most 3 counts: a double lies on an 8-byte boundary).
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(volts) % 32 / sizeof(double);
    const std::size_t head = std::min(n, misaligned == 0 ? 0 : 4 - misaligned);
    for (std::size_t i = 0; i < head; ++i)
        volts[i] = CountToVolts(counts[i], codes[i % codeCount]);
    counts += head, volts += head, n -= head;
    // The channels' lines from channel `head` on, repeated over a period that is a multiple of
    // a run (their least common multiple with 8).
    const std::size_t period = codeCount * (kRun / std::gcd(codeCount, kRun));
    double stackLines[2 * kStackPeriod];
    std::vector<double> heapLines;
    double* scale = stackLines;
    if (period > kStackPeriod) {
        heapLines.resize(2 * period);
        scale = heapLines.data();
    }
    double* offset = scale + period;
    for (std::size_t j = 0; j < period; ++j) {
        const Line& l = kLines[codes[(j + head) % codeCount] & 7];
        scale[j] = l.scale;
        offset[j] = l.offset;
    }
    const std::size_t periods = n / period;
    kKernel(counts, periods, period, scale, offset, volts);
    for (std::size_t i = periods * period, j = 0; i < n; ++i, ++j)
        volts[i] = counts[i] * scale[j] + offset[j];
}

} // namespace korix
