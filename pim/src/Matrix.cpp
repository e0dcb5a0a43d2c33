// Dense matrix routines (row-major doubles) and the date text of stored times.

#include "Internal.h"

#include <cstdlib>
#include <ctime>

extern "C" {

// Provides row-major dense matrix helpers and a date-text formatter. MatMult and Trans feed
// A_solve, which builds the least-squares product a·bᵀ·(b·bᵀ)⁻¹ through the in-place Invert.
// FillDateString turns a stored time into ctime text without its newline. MatMult sets
// c[i*colsB+j] to the dot product of row i of a and column j of b. It returns 0 without writing
// when rowsA < 1, and -1 when colsA != rowsB.
int32_t MatMult(const double* a, int32_t rowsA, int32_t colsA, const double* b, int32_t rowsB, int32_t colsB,
                double* c)
{
    if (rowsA < 1)
        return 0;
    if (colsA != rowsB)
        return -1;
    for (int32_t i = 0; i < rowsA; ++i)
        for (int32_t j = 0; j < colsB; ++j) {
            c[i * colsB + j] = 0.0;
            for (int32_t k = 0; k < colsA; ++k)
                c[i * colsB + j] += a[i * colsA + k] * b[k * colsB + j];
        }
    return 0;
}

// Writes the cols x rows transpose into t, which must not overlap a.
void Trans(const double* a, int32_t rows, int32_t cols, double* t)
{
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            t[j * rows + i] = a[i * cols + j];
}

// Gauss-Jordan in place, without pivoting: callers rely on this exact order
// of operations; a zero pivot yields non-finite elements, which they test.
void Invert(double* a, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        const double p = a[k * n + k];
        for (int32_t j = 0; j < n; ++j)
            if (j != k)
                a[k * n + j] /= p;
        a[k * n + k] = 1.0 / p;
        for (int32_t i = 0; i < n; ++i) {
            if (i == k)
                continue;
            for (int32_t j = 0; j < n; ++j)
                if (j != k)
                    a[i * n + j] -= a[k * n + j] * a[i * n + k];
        }
        // Finishes pivot k: each other row's column-k entry becomes minus its old value times the
        // new reciprocal pivot, after the update above has used it unchanged.
        for (int32_t i = 0; i < n; ++i)
            if (i != k)
                a[i * n + k] = -a[i * n + k] * a[k * n + k];
    }
}

// colsA is not checked; when it differs from colsB, the first product returns -1 and p stays zero.
// A 3x5 a and a 3x5 b give t 5x3, p and m 3x3, and x 3x3 = p·m⁻¹.
int32_t A_solve(const double* a, int32_t rowsA, int32_t colsA, const double* b, int32_t rowsB, int32_t colsB,
                double* x)
{
    (void)colsA;
    if (rowsA < 0 || rowsB < 0 || colsB < 0)
        return -1;
    const std::size_t nt = std::size_t(colsB) * std::size_t(rowsB);
    const std::size_t nm = std::size_t(rowsB) * std::size_t(rowsB);
    const std::size_t np = std::size_t(rowsB) * std::size_t(rowsA);
    // Zero-filled, so that a product the sizes do not allow leaves zeros, not garbage.
    double* t = static_cast<double*>(std::calloc(nt ? nt : 1, sizeof(double)));
    double* m = static_cast<double*>(std::calloc(nm ? nm : 1, sizeof(double)));
    double* p = static_cast<double*>(std::calloc(np ? np : 1, sizeof(double)));
    if (!t || !m || !p) {
        std::free(t);
        std::free(m);
        std::free(p);
        return -1;
    }
    Trans(b, rowsB, colsB, t);
    (void)MatMult(a, rowsA, colsA, t, colsB, rowsB, p);
    (void)MatMult(b, rowsB, colsB, t, colsB, rowsB, m);
    Invert(m, rowsB);
    (void)MatMult(p, rowsA, rowsB, m, rowsB, rowsB, x);
    std::free(t);
    std::free(m);
    std::free(p);
    return 0;
}

void FillDateString(int64_t time, char* text)
{
    if (!text)
        return;
    text[0] = '\0';
    // This value yields an empty string, as does any failure of ctime_r.
    if (time == 0xFFFFFFFFLL)
        return;
    const std::time_t t = static_cast<std::time_t>(time);
    char buffer[64] = {};
    if (!ctime_r(&t, buffer))
        return;
    const std::size_t length = std::strlen(buffer);
    // Empty text, or text longer than 31 characters, leaves the empty string. The final character,
    // ctime's newline, is overwritten by the terminator.
    if (length == 0 || length > 31)
        return;
    std::memcpy(text, buffer, length);
    text[length - 1] = '\0';
}

} // extern "C"
