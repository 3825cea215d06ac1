#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "internals/auth/blowfish_pi.hpp"
#include "internals/auth/eksblowfish.hpp"

// The interleaved rounds, a template on the lane count and on how a word is cut into the four
// S-box indexes.
namespace auth::detail {

// One lane's input as the rounds read it, both big-endian.
struct LaneKey {
  std::array<std::uint32_t, kBlowfishPWords> key;  // password and zero byte, repeated to 72 bytes
  std::array<std::uint32_t, 4> salt;
};

// A lane's state is P then S0..S3, as in kBlowfishPi, and the lanes follow one another in one
// array: a single base register plus a constant offset reaches every table of every lane. The
// stride is 1042 words rounded up to whole cache lines; it is not a multiple of 4 KiB, so the
// lanes' tables do not alias in the cache.
inline constexpr std::size_t kLaneWords = 1056;
inline constexpr std::size_t kSBoxOffset = kBlowfishPWords;

using LanesFn = void (*)(int cost, const LaneKey* keys, HashBytes* out);

// Calls f(integral_constant<j>) for j = 0..N-1: the lane index stays a constant, so every
// address below folds into one displacement.
template <std::size_t N, class F>
[[gnu::always_inline]] inline void ForEachLane(F&& f) {
  [&]<std::size_t... J>(std::index_sequence<J...>) __attribute__((always_inline)) {
    (f(std::integral_constant<std::size_t, J>{}), ...);
  }
  (std::make_index_sequence<N>{});
}

template <std::size_t N, class Bytes>
class EksBlowfishLanes {
 public:
  static void Hash(int cost, const LaneKey* keys, HashBytes* out) {
    alignas(64) std::uint32_t state[N * kLaneWords];
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
      for (std::size_t i = 0; i < kBlowfishPiWords; ++i) Lane(state, j)[i] = kBlowfishPi[i];
    });
    XorKey(state, keys);
    FillSalted(state, keys);
    for (std::uint64_t round = 0; round < (std::uint64_t{1} << cost); ++round) {
      XorKey(state, keys);
      Fill(state);
      XorSalt(state, keys);
      Fill(state);
    }
    EncryptMagic(state, out);
    explicit_bzero(state, sizeof state);
  }

 private:
  using Words = std::uint32_t[N];  // one half-block per lane

  template <class J>
  [[gnu::always_inline]] static std::uint32_t* Lane(std::uint32_t* state, J j) {
    return state + j * kLaneWords;
  }
  template <class J>
  [[gnu::always_inline]] static const std::uint32_t* Lane(const std::uint32_t* state, J j) {
    return state + j * kLaneWords;
  }

  [[gnu::always_inline]] static std::uint32_t F(const std::uint32_t* lane, std::uint32_t x) {
    const std::uint32_t* s = lane + kSBoxOffset;
    const auto [a, b, c, d] = Bytes::Split(x);
    return ((s[a] + s[256 + b]) ^ s[512 + c]) + s[768 + d];
  }

  // target ^= P[i] ^ F(source). The P word goes in first and the empty asm pins that order:
  // otherwise the compiler may XOR it into F's result, one more step on the chain of S-box
  // loads that the next round waits for.
  [[gnu::always_inline]] static void Round(const std::uint32_t* lane, std::size_t i,
                                           std::uint32_t source, std::uint32_t& target) {
    target ^= lane[i];
    asm("" : "+r"(target));
    target ^= F(lane, source);
  }

  // The 16 rounds of every lane, interleaved. l comes in already XORed with P[0]; the halves
  // go out unswapped and without the final XOR with P[17].
  [[gnu::always_inline]] static void Rounds(const std::uint32_t* state, Words& l, Words& r) {
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      ((ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
          Round(Lane(state, j), 2 * I + 1, l[j], r[j]);
        }),
        ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
          Round(Lane(state, j), 2 * I + 2, r[j], l[j]);
        })),
       ...);
    }
    (std::make_index_sequence<8>{});
  }

  // One Blowfish encryption of every lane's block (l, r).
  [[gnu::always_inline]] static void Encrypt(const std::uint32_t* state, Words& l, Words& r) {
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) { l[j] ^= Lane(state, j)[0]; });
    Rounds(state, l, r);
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
      std::uint32_t left = r[j] ^ Lane(state, j)[17];
      r[j] = l[j];
      l[j] = left;
    });
  }

  template <class J>
  [[gnu::always_inline]] static void Store(std::uint32_t* state, J j, std::size_t i,
                                           std::uint32_t l, std::uint32_t r) {
    Lane(state, j)[i] = l;
    Lane(state, j)[i + 1] = r;
  }

  // Every lane's block at words i and i + 1.
  [[gnu::always_inline]] static void StoreAll(std::uint32_t* state, std::size_t i, const Words& l,
                                              const Words& r) {
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) { Store(state, j, i, l[j], r[j]); });
  }

  // Replaces P and the S-boxes, in order, by a chain of encryptions starting from a zero block:
  // the loop bcrypt spends its time in. Once P is written it stays fixed, so the XOR with P[17]
  // that ends one block and the XOR with P[0] that starts the next become one XOR with their
  // combination, one step less on the chain from block to block. The combination lives in the
  // lane's padding: kept in memory, it costs no register.
  [[gnu::noinline]] static void Fill(std::uint32_t* state) {
    Words l{}, r{};
    for (std::size_t i = 0; i < kBlowfishPWords; i += 2) {
      Encrypt(state, l, r);
      StoreAll(state, i, l, r);
    }
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
      Lane(state, j)[kBlowfishPiWords] = Lane(state, j)[0] ^ Lane(state, j)[17];
      l[j] ^= Lane(state, j)[0];
    });
    for (std::size_t i = kBlowfishPWords; i < kBlowfishPiWords; i += 2) {
      Rounds(state, l, r);
      ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
        Store(state, j, i, r[j] ^ Lane(state, j)[17], l[j]);
        std::uint32_t next = r[j] ^ Lane(state, j)[kBlowfishPiWords];
        r[j] = l[j];
        l[j] = next;
      });
    }
  }

  // The fill that runs once per hash: each block first takes the next two salt words.
  static void FillSalted(std::uint32_t* state, const LaneKey* keys) {
    Words l{}, r{};
    for (std::size_t i = 0; i < kBlowfishPiWords; i += 2) {
      ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
        l[j] ^= keys[j].salt[i % 4];
        r[j] ^= keys[j].salt[(i + 1) % 4];
      });
      Encrypt(state, l, r);
      StoreAll(state, i, l, r);
    }
  }

  static void XorKey(std::uint32_t* state, const LaneKey* keys) {
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
      for (std::size_t i = 0; i < kBlowfishPWords; ++i) Lane(state, j)[i] ^= keys[j].key[i];
    });
  }

  // The salt as a key: its 16 bytes repeated over the 18 P words.
  static void XorSalt(std::uint32_t* state, const LaneKey* keys) {
    ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
      for (std::size_t i = 0; i < kBlowfishPWords; ++i) Lane(state, j)[i] ^= keys[j].salt[i % 4];
    });
  }

  // "OrpheanBeholderScryDoubt" as six big-endian words, each 8-byte block encrypted 64 times.
  static void EncryptMagic(const std::uint32_t* state, HashBytes* out) {
    static constexpr std::array<std::uint32_t, 6> kMagic = {0x4f727068, 0x65616e42, 0x65686f6c,
                                                            0x64657253, 0x63727944, 0x6f756274};
    for (std::size_t block = 0; block < 3; ++block) {
      Words l, r;
      ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
        l[j] = kMagic[2 * block];
        r[j] = kMagic[2 * block + 1];
      });
      for (int i = 0; i < 64; ++i) Encrypt(state, l, r);
      ForEachLane<N>([&](auto j) __attribute__((always_inline)) {
        StoreBigEndian(l[j], out[j], 8 * block);
        StoreBigEndian(r[j], out[j], 8 * block + 4);
      });
    }
  }

  // Writes the bytes of `word` that fall inside the 23-byte hash.
  static void StoreBigEndian(std::uint32_t word, HashBytes& out, std::size_t at) {
    for (std::size_t k = 0; k < 4 && at + k < out.size(); ++k) {
      out[at + k] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
    }
  }
};

// Instantiates the kernel for 1..kMaxLanes lanes: entry n-1 runs n lanes.
template <class Bytes>
constexpr std::array<LanesFn, kMaxLanes> LanesTable() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<LanesFn, kMaxLanes>{&EksBlowfishLanes<I + 1, Bytes>::Hash...};
  }
  (std::make_index_sequence<kMaxLanes>{});
}

}  // namespace auth::detail
