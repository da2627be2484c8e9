#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fill.h"

double rand_uniform(double lower, double upper)
{
    const double r = static_cast<double>(rand());
    const double unit = r / 2147483647.0;
    const double span = upper - lower;
    const double scaled = span * unit;
    return scaled + lower;
}

uint32_t choose_seed()
{
    uint32_t seed = static_cast<uint32_t>(time(nullptr));
    FILE *dev = fopen("/dev/urandom", "rb");
    if (dev != nullptr) {
        // A failed read leaves the clock's seed; either is an acceptable seed.
        if (fread(&seed, sizeof seed, 1, dev) != 1) seed = static_cast<uint32_t>(time(nullptr));
        fclose(dev);
    }
    return seed;
}

void fill_uniform(Matrix *m, uint32_t seed, double lower, double upper)
{
    srand(seed);
    for (size_t i = 0; i < m->rows; i++) {
        double *row = m->row_ptr[i];
        for (size_t j = 0; j < m->cols; j++) row[j] = rand_uniform(lower, upper);
    }
}
