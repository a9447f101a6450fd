#pragma once
// Dsp: the vector routines of the audio front end and the model runtime, in single precision.
//
// - ForwardDft: an unscaled complex forward DFT of a power-of-two length (our own radix-2 FFT).
// - slidingDotProduct: the correlation of a signal with a short filter (a plain loop).
// - multiplyAdd: y += M·x for a row-major float matrix (Eigen behind it).
//
// All routines are pure over their arguments, allocate nothing and may run on any thread; a
// ForwardDft is immutable after creation, so one instance may serve several threads.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace burlix::Dsp {

// X[k] = Σ x[n]·e^(−2πi·n·k/N), n = 0…N−1, without normalisation, on split real and imaginary
// arrays. Twiddle factors are computed once, in double precision, at creation.
class ForwardDft {
public:
    // A setup for `length` points, or nothing when `length` is not a power of two of at least 2.
    static std::optional<ForwardDft> create(std::size_t length);

    std::size_t length() const { return length_; }

    // Needs: all four spans of exactly `length()` values (checked; otherwise nothing is written and
    // false is returned); the outputs must not overlap the inputs.
    // Promises: realOut/imaginaryOut hold the transform. Writes nothing else.
    bool execute(std::span<const float> realIn, std::span<const float> imaginaryIn,
                 std::span<float> realOut, std::span<float> imaginaryOut) const;

private:
    explicit ForwardDft(std::size_t length);

    std::size_t length_;
    std::vector<std::size_t> bitReversed_;  // output position of input n
    std::vector<float> cosines_;            // cos(2πk/N), k < N/2
    std::vector<float> sines_;              // sin(2πk/N), k < N/2
};

// out[i] = Σ over p < filter.size() of signal[i + p] · filter[p], for i < out.size().
// Needs: signal.size() ≥ out.size() + filter.size() − 1 (checked; otherwise nothing is written
// and false is returned); out must not overlap signal.
bool slidingDotProduct(std::span<const float> signal, std::span<const float> filter,
                       std::span<float> out);

// y[o] += Σ over i < columns of matrix[o × columns + i] · x[i], for o < rows (a row-major,
// untransposed product with both factors 1, as sgemv computes it).
// Needs: matrix.size() ≥ rows × columns, x.size() ≥ columns, y.size() ≥ rows (checked; otherwise
// nothing is written and false is returned); y must not overlap matrix or x.
bool multiplyAdd(std::span<const float> matrix, std::size_t rows, std::size_t columns,
                 std::span<const float> x, std::span<float> y);

}  // namespace burlix::Dsp
