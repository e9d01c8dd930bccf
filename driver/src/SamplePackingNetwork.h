// The parts of the vector packing kernels that are the same for every register
// width, written once: compile-time loops, the unpack network that interleaves
// the channels' registers, and the unrolled loop over a buffer's blocks.
//
// Each instruction set's source includes this inside its anonymous namespace,
// after the set's target is switched on (GCC's target pragma, clang's target
// attribute), so that these functions are compiled for that set and the set's
// intrinsics inline into them.

// Calls f(std::integral_constant<size_t, I>) for I = 0 .. N - 1, unrolled.
template <size_t N, class F> inline __attribute__((always_inline)) void forEach(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
}

// Channels one network stream of a loader reads (two for pairs).
template <class L> constexpr unsigned sourcesOf() {
    if constexpr (requires { L::kSources; })
        return L::kSources;
    else
        return 1;
}

// C streams of W-byte elements, one register each (inside each 128-bit lane
// where a register has more): stream p merges with stream p + C/2 (the low and
// high halves into two registers); merging those half streams element by
// element gives the whole stream, its first half from the low registers.
// Register r ends with elements [r * K, r * K + K) of the interleaved stream.
// Unpack gives the register type (Reg) and the set's element unpacks
// (low<W>, high<W>).
template <class Unpack, unsigned W, unsigned C>
inline __attribute__((always_inline)) void interleave(typename Unpack::Reg (&v)[C]) {
    if constexpr (C > 1) {
        constexpr unsigned half = C / 2;
        typename Unpack::Reg lows[half], highs[half];
        forEach<half>([&](auto pc) {
            constexpr size_t p = decltype(pc)::value;
            lows[p] = Unpack::template low<W>(v[p], v[p + half]);
            highs[p] = Unpack::template high<W>(v[p], v[p + half]);
        });
        interleave<Unpack, W, half>(lows);
        interleave<Unpack, W, half>(highs);
        forEach<half>([&](auto rc) {
            constexpr size_t r = decltype(rc)::value;
            v[r] = lows[r];
            v[half + r] = highs[r];
        });
    }
}

// body(b) for every block b below blocks, kUnroll blocks to a pass of the
// loop (small blocks go several to a pass, so the loop itself costs little).
template <size_t kUnroll, class F>
inline __attribute__((always_inline)) void forEachBlock(size_t blocks, F&& body) {
    for (size_t b0 = 0; b0 < blocks; b0 += kUnroll)
#pragma GCC unroll 4
        for (size_t u = 0; u < kUnroll; ++u) {
            const size_t b = b0 + u;
            if (b >= blocks) break;
            body(b);
        }
}
