#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "matrix.h"

namespace {

// Owns three matrices for one product, freed by the destructor.
struct product {
    Matrix A = {}, B = {}, C = {};
    product(size_t r, size_t n, const std::vector<double> &a, const std::vector<double> &b)
    {
        EXPECT_EQ(alloc_matrix(r, n, &A), 0);
        EXPECT_EQ(alloc_matrix(n, 1, &B), 0);
        EXPECT_EQ(alloc_matrix(r, 1, &C), 0);
        if (!a.empty()) memcpy(A.data, a.data(), a.size() * 8);
        if (!b.empty()) memcpy(B.data, b.data(), b.size() * 8);
        for (size_t i = 0; i < r; i++) C.data[i] = NAN;
    }
    ~product()
    {
        free_matrix(&A);
        free_matrix(&B);
        free_matrix(&C);
    }
};

uint64_t bits(double x)
{
    uint64_t u;
    memcpy(&u, &x, 8);
    return u;
}

using kernel = void (*)(const Matrix *, const Matrix *, Matrix *);

class Kernel : public ::testing::TestWithParam<kernel> {};

TEST_P(Kernel, SmallIntegersGiveTheExactProduct)
{
    // Small integers make every product and partial sum exact, so the
    // expected value is order-free and checks only which elements meet.
    const size_t r = 5, n = 7;
    std::vector<double> a(r * n), b(n);
    for (size_t i = 0; i < r * n; i++) a[i] = static_cast<double>(static_cast<int>(i * 7 % 11) - 5);
    for (size_t j = 0; j < n; j++) b[j] = static_cast<double>(j) - 3.0;
    product p(r, n, a, b);
    GetParam()(&p.A, &p.B, &p.C);
    for (size_t i = 0; i < r; i++) {
        long want = 0;
        for (size_t j = 0; j < n; j++) want += static_cast<long>(a[i * n + j]) * static_cast<long>(b[j]);
        EXPECT_EQ(p.C.data[i], static_cast<double>(want)) << "row " << i;
    }
}

TEST_P(Kernel, OrderSensitiveRows)
{
    const double x = 1.0 + std::ldexp(1.0, -30);
    struct {
        const char *what;
        std::vector<double> a, b;
        double want;
    } cases[] = {
        // The sum starts at +0.0, so a lone -0.0 product is stored as +0.0.
        {"negative zero product", {-1.0}, {0.0}, 0.0},
        // x*x rounds to 1 + 2^-29, which the first term cancels; a fused
        // multiply-add would keep the 2^-60 the rounding dropped.
        {"fma would differ", {1.0, x}, {-(1.0 + std::ldexp(1.0, -29)), x}, 0.0},
        // Left to right the 1 is absorbed by 1e16 (ties to even) and the
        // rest cancels; summing from the right would give 1.
        {"reordering would differ", {1.0, 1e16, -1e16}, {1.0, 1.0, 1.0}, 0.0},
        {"plain", {2.0, 3.0}, {0.5, 0.25}, 1.75},
    };
    for (const auto &c : cases) {
        product p(1, c.a.size(), c.a, c.b);
        GetParam()(&p.A, &p.B, &p.C);
        EXPECT_EQ(bits(p.C.data[0]), bits(c.want)) << c.what << ": got " << p.C.data[0];
    }
}

TEST_P(Kernel, ZeroRowsWritesNothing)
{
    product p(0, 3, {}, {1.0, 2.0, 3.0});
    Matrix C = {};
    ASSERT_EQ(alloc_matrix(1, 1, &C), 0);
    C.data[0] = 42.0;
    GetParam()(&p.A, &p.B, &C);
    EXPECT_EQ(C.data[0], 42.0);
    free_matrix(&C);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Kernel, ::testing::Values(&multiply_rows, &multiply_rows_ref),
                         [](const ::testing::TestParamInfo<kernel> &p) {
                             return p.index == 0 ? std::string("dispatched") : std::string("reference");
                         });

}  // namespace
