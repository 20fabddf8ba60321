#include "plugin/Dither.h"

namespace {

// The linear congruential generator of the C standard's example rand(), seeded with 1, so that
// the noise table is the same on every platform and in every run. Values 0..32767.
class SmallRandom {
public:
    int next() {
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<int>((state_ >> 16) & 0x7FFFu);
    }

private:
    uint32_t state_ = 1;
};

// Draws through a pool of 97 values refilled at random slots, which breaks up the short-range
// correlation of successive values of the generator above.
class ShufflePool {
public:
    ShufflePool() {
        for (int& slot : pool_) {
            slot = random_.next();
        }
    }

    int draw() {
        int& slot = pool_[random_.next() % kSlots];
        const int value = slot;
        slot = random_.next();
        return value;
    }

private:
    static constexpr int kSlots = 97;
    SmallRandom random_;
    int pool_[kSlots];
};

}  // namespace

DitherGenerator::DitherGenerator(unsigned channels, int32_t clipMin, int32_t clipMax, double amplitude)
    : lastError_(channels, 0.0), clipMin_(clipMin), clipMax_(clipMax) {
    if (amplitude == 0.0) {
        return;
    }
    noise_ = std::make_unique<float[]>(kNoiseEntries);
    ShufflePool pool;
    for (int32_t i = 0; i < kNoiseEntries; ++i) {
        const int r1 = pool.draw();
        const int r2 = pool.draw();
        noise_[i] = static_cast<float>(amplitude * (r1 - r2) / 32767.0);
    }
}
