// core/blake3.cpp: BLAKE3 compression, chunk and tree hashing, with multi-lane chunk kernels.
//
// The tree: input is cut into 1024-byte chunks, each hashed block by block (64-byte blocks)
// from the IV into one chaining value; pairs of chaining values are hashed into parent nodes
// until one root remains, whose compression carries the ROOT flag. The incremental hasher keeps
// the chaining values of completed subtrees on a stack; a chunk is pushed only once more input is
// known to follow it, so a merged subtree is never the root.
//
// One round function serves every kernel: on uint32_t words (portable), on rows of four words
// (one compression in SSE registers) and on GCC vector types of 4, 8 or 16 lanes, one chunk per
// lane, for the whole chunks in the middle of an input. The best kernel the processor supports
// is chosen once at run time; every kernel gives the same results, and the tests check each.
#include "core/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// Vector helpers are always inlined into functions compiled for the wider instruction sets, so
// the ABI of passing wide vectors between functions never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qm::blake3 {

namespace detail {

// One implementation of the compression function and of multi-chunk hashing, for one
// instruction set. Every kernel computes the same values.
struct Kernel {
    std::string_view name;
    // One compression, keeping the first eight output words (the chaining value, or for a ROOT
    // compression the 32-byte hash); `out` may be `cv`.
    void (*compress)(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[8]);
    // `n` full blocks of one chunk, none of them its last, into `cv`; the first gets `flags`.
    void (*compress_blocks)(std::uint32_t cv[8], const std::uint8_t *blocks, std::size_t n,
                            std::uint64_t counter, std::uint32_t flags);
    // `n` (at most MAX_BATCH) whole, contiguous chunks numbered `counter`, `counter`+1, ...
    // into their chaining values.
    void (*hash_chunks)(const std::uint8_t *input, std::size_t n, std::uint64_t counter,
                        std::uint32_t (*out)[8]);
    // `n` (at most MAX_BATCH / 2) non-root parent nodes, node j from in[2j] and in[2j + 1];
    // `out` may be `in`.
    void (*hash_parents)(const std::uint32_t (*in)[8], std::size_t n, std::uint32_t (*out)[8]);
};

} // namespace detail

namespace {

#define QM_INLINE inline __attribute__((always_inline))

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t CHUNK_START = 1u << 0;
constexpr std::uint32_t CHUNK_END = 1u << 1;
constexpr std::uint32_t PARENT = 1u << 2;
constexpr std::uint32_t ROOT = 1u << 3;

constexpr std::size_t MAX_BATCH = 64;
constexpr std::size_t BLOCKS_PER_CHUNK = CHUNK_LEN / BLOCK_LEN;

// Message word order of each of the seven rounds: round r+1 reads word SCHEDULE[r][PERM[i]].
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
    constexpr std::uint8_t PERM[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i)
        s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i)
            s[r][i] = s[r - 1][PERM[i]];
    return s;
}
constexpr auto SCHEDULE = make_schedule();

QM_INLINE std::uint32_t load_le32(const std::uint8_t *p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    return w;
}

QM_INLINE void store_le32(std::uint8_t *p, std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
}

QM_INLINE void load_block(const std::uint8_t *block, std::uint32_t m[16]) {
    for (std::size_t i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
}

Hash words_to_hash(const std::uint32_t w[8]) {
    Hash h;
    for (std::size_t i = 0; i < 8; ++i)
        store_le32(h.data() + 4 * i, w[i]);
    return h;
}

// ---- The round function, for scalars and vectors ------------------------------------------

// Rotations as shifts: scalar code, and AVX-512 (where they become single rotate instructions).
struct RotShift {
    template <int N, class T> QM_INLINE static T rotr(T x) { return (x >> N) | (x << (32 - N)); }
};

// Rotations by 16 and 8 as byte shuffles within each word (one instruction from SSSE3 on).
struct RotBytes {
    template <int N, class T> QM_INLINE static T rotr(T x) {
        if constexpr (N == 16 || N == 8) {
            typedef std::uint8_t B __attribute__((vector_size(sizeof(T))));
            return reinterpret_cast<T>(__builtin_shuffle(
                reinterpret_cast<B>(x), mask<N, B>(std::make_index_sequence<sizeof(T)>())));
        } else {
            return (x >> N) | (x << (32 - N));
        }
    }

private:
    // Byte k of each little-endian word comes from byte (k + N/8) % 4 of the same word.
    template <int N, class B, std::size_t... K> QM_INLINE static B mask(std::index_sequence<K...>) {
        return B{static_cast<std::uint8_t>((K & ~std::size_t{3}) | ((K + N / 8) & 3))...};
    }
};

// `a + x` first: `b` is the value computed last, so adding it last shortens the dependency chain.
template <class Rot, class T> QM_INLINE void g(T &a, T &b, T &c, T &d, const T &x, const T &y) {
    a = a + x + b;
    d = Rot::template rotr<16>(d ^ a);
    c = c + d;
    b = Rot::template rotr<12>(b ^ c);
    a = a + y + b;
    d = Rot::template rotr<8>(d ^ a);
    c = c + d;
    b = Rot::template rotr<7>(b ^ c);
}

// One round on sixteen state words: T is uint32_t (one compression) or a vector holding the
// same word of several independent compressions, one per lane.
template <std::size_t R, class Rot, class T> QM_INLINE void round(T s[16], const T m[16]) {
    constexpr const auto &k = SCHEDULE[R];
    g<Rot>(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
    g<Rot>(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
    g<Rot>(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
    g<Rot>(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
    g<Rot>(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
    g<Rot>(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
    g<Rot>(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
    g<Rot>(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

template <class Rot, class T> QM_INLINE void rounds(T s[16], const T m[16]) {
    round<0, Rot>(s, m);
    round<1, Rot>(s, m);
    round<2, Rot>(s, m);
    round<3, Rot>(s, m);
    round<4, Rot>(s, m);
    round<5, Rot>(s, m);
    round<6, Rot>(s, m);
}

// ---- One compression ----------------------------------------------------------------------

struct CompressScalar {
    QM_INLINE static void run(const std::uint32_t cv[8], const std::uint32_t m[16],
                              std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                              std::uint32_t out[8]) {
        std::uint32_t s[16] = {cv[0],
                               cv[1],
                               cv[2],
                               cv[3],
                               cv[4],
                               cv[5],
                               cv[6],
                               cv[7],
                               IV[0],
                               IV[1],
                               IV[2],
                               IV[3],
                               static_cast<std::uint32_t>(counter),
                               static_cast<std::uint32_t>(counter >> 32),
                               block_len,
                               flags};
        rounds<RotShift>(s, m);
        for (std::size_t i = 0; i < 8; ++i)
            out[i] = s[i] ^ s[i + 8];
    }
};

typedef std::uint32_t V4 __attribute__((vector_size(16)));
typedef std::uint32_t V8 __attribute__((vector_size(32)));
typedef std::uint32_t V16 __attribute__((vector_size(64)));

// One compression with the state as four rows of four words: the column step works on whole
// rows; for the diagonal step rows 0, 2 and 3 are rotated (not row 1, which the column step
// computes last, keeping the rotation off the critical path) so that lane j holds diagonal
// (j + 3) % 4, whose message words are placed to match; then the rows are rotated back.
template <class Rot> struct CompressRows {
    template <std::size_t R>
    QM_INLINE static void round(V4 &r0, V4 &r1, V4 &r2, V4 &r3, const std::uint32_t m[16]) {
        constexpr const auto &k = SCHEDULE[R];
        g<Rot>(r0, r1, r2, r3, V4{m[k[0]], m[k[2]], m[k[4]], m[k[6]]},
               V4{m[k[1]], m[k[3]], m[k[5]], m[k[7]]});
        r0 = __builtin_shuffle(r0, V4{3, 0, 1, 2});
        r2 = __builtin_shuffle(r2, V4{1, 2, 3, 0});
        r3 = __builtin_shuffle(r3, V4{2, 3, 0, 1});
        g<Rot>(r0, r1, r2, r3, V4{m[k[14]], m[k[8]], m[k[10]], m[k[12]]},
               V4{m[k[15]], m[k[9]], m[k[11]], m[k[13]]});
        r0 = __builtin_shuffle(r0, V4{1, 2, 3, 0});
        r2 = __builtin_shuffle(r2, V4{3, 0, 1, 2});
        r3 = __builtin_shuffle(r3, V4{2, 3, 0, 1});
    }

    QM_INLINE static void run(const std::uint32_t cv[8], const std::uint32_t m[16],
                              std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                              std::uint32_t out[8]) {
        V4 r0, r1;
        std::memcpy(&r0, cv, 16);
        std::memcpy(&r1, cv + 4, 16);
        V4 r2 = {IV[0], IV[1], IV[2], IV[3]};
        V4 r3 = {static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                 block_len, flags};
        round<0>(r0, r1, r2, r3, m);
        round<1>(r0, r1, r2, r3, m);
        round<2>(r0, r1, r2, r3, m);
        round<3>(r0, r1, r2, r3, m);
        round<4>(r0, r1, r2, r3, m);
        round<5>(r0, r1, r2, r3, m);
        round<6>(r0, r1, r2, r3, m);
        r0 ^= r2;
        r1 ^= r3;
        std::memcpy(out, &r0, 16);
        std::memcpy(out + 4, &r1, 16);
    }
};

template <class C>
QM_INLINE void compress_blocks_with(std::uint32_t cv[8], const std::uint8_t *blocks, std::size_t n,
                                    std::uint64_t counter, std::uint32_t flags) {
    for (std::size_t b = 0; b < n; ++b) {
        std::uint32_t m[16];
        load_block(blocks + b * BLOCK_LEN, m);
        C::run(cv, m, counter, BLOCK_LEN, flags, cv);
        flags = 0;
    }
}

// The chaining value of one whole chunk.
template <class C>
QM_INLINE void hash_chunk_with(const std::uint8_t *chunk, std::uint64_t counter,
                               std::uint32_t out[8]) {
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    compress_blocks_with<C>(cv, chunk, BLOCKS_PER_CHUNK - 1, counter, CHUNK_START);
    std::uint32_t m[16];
    load_block(chunk + (BLOCKS_PER_CHUNK - 1) * BLOCK_LEN, m);
    C::run(cv, m, counter, BLOCK_LEN, CHUNK_END, out);
}

// ---- Many chunks at once --------------------------------------------------------------------

// Every lane `x`, as one broadcast. (GCC 12 builds a vector written lane by lane, or a shuffle of
// lane 0, with one masked broadcast per lane, in every block; `V{} + x` draws false
// uninitialised-value warnings from it at -O3.)
template <class V> QM_INLINE V splat(std::uint32_t x) {
    std::uint32_t lanes[sizeof(V) / sizeof(std::uint32_t)];
    for (auto &lane : lanes)
        lane = x;
    V v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}

// Transposes an L x L matrix of words held as L row vectors: log2(L) stages, each swapping the
// off-diagonal h x h blocks of every 2h x 2h block with two-input shuffles.
template <class V, std::size_t L, std::size_t H, bool HI, std::size_t... E>
QM_INLINE V transpose_mask(std::index_sequence<E...>) {
    return V{
        static_cast<std::uint32_t>(HI ? ((E & H) ? L + E : E + H) : ((E & H) ? L + E - H : E))...};
}

template <class V, std::size_t L, std::size_t H> QM_INLINE void transpose_stage(V rows[L]) {
    constexpr auto idx = std::make_index_sequence<L>();
#pragma GCC unroll 16
    for (std::size_t i = 0; i < L; ++i) {
        if (i & H)
            continue;
        V a = rows[i], b = rows[i + H];
        rows[i] = __builtin_shuffle(a, b, transpose_mask<V, L, H, false>(idx));
        rows[i + H] = __builtin_shuffle(a, b, transpose_mask<V, L, H, true>(idx));
    }
}

template <class V, std::size_t L> QM_INLINE void transpose(V rows[L]) {
    if constexpr (L >= 16)
        transpose_stage<V, L, 8>(rows);
    if constexpr (L >= 8)
        transpose_stage<V, L, 4>(rows);
    transpose_stage<V, L, 2>(rows);
    transpose_stage<V, L, 1>(rows);
}

// Hashes exactly L whole chunks, one per lane (or, with PARENTS, L parent nodes, each from a
// pair of adjacent chaining values): word i of lane j's message is word i of input j's block,
// gathered by loading each input's words as rows and transposing.
template <class V, std::size_t L, class Rot, bool PARENTS>
QM_INLINE void hash_lanes(const std::uint8_t *const inputs[L], std::uint64_t counter,
                          std::uint32_t (*out)[8]) {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::size_t BLOCKS = PARENTS ? 1 : BLOCKS_PER_CHUNK;
    V h[8];
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = splat<V>(IV[i]);
    V ctr_lo{}, ctr_hi{};
    if constexpr (!PARENTS) {
        for (std::size_t j = 0; j < L; ++j) {
            std::uint64_t c = counter + j;
            ctr_lo[j] = static_cast<std::uint32_t>(c);
            ctr_hi[j] = static_cast<std::uint32_t>(c >> 32);
        }
    }
    for (std::size_t b = 0; b < BLOCKS; ++b) {
        V m[16];
#pragma GCC unroll 4
        for (std::size_t g0 = 0; g0 < 16; g0 += L) {
            V *rows = m + g0;
#pragma GCC unroll 16
            for (std::size_t j = 0; j < L; ++j)
                std::memcpy(&rows[j], inputs[j] + b * BLOCK_LEN + 4 * g0, sizeof(V));
            transpose<V, L>(rows);
        }
        std::uint32_t flags =
            PARENTS ? PARENT
                    : (b == 0 ? CHUNK_START : 0) | (b == BLOCKS_PER_CHUNK - 1 ? CHUNK_END : 0);
        // Element by element: GCC zero-fills an aggregate-initialised array of vectors first.
        V s[16];
        for (std::size_t i = 0; i < 8; ++i)
            s[i] = h[i];
        for (std::size_t i = 0; i < 4; ++i)
            s[8 + i] = splat<V>(IV[i]);
        s[12] = ctr_lo;
        s[13] = ctr_hi;
        s[14] = splat<V>(static_cast<std::uint32_t>(BLOCK_LEN));
        s[15] = splat<V>(flags);
        rounds<Rot>(s, m);
        for (std::size_t i = 0; i < 8; ++i)
            h[i] = s[i] ^ s[i + 8];
    }
    // All input is read before any output is written, so `out` may overlap the input.
    for (std::size_t j = 0; j < L; ++j)
        for (std::size_t i = 0; i < 8; ++i)
            out[j][i] = h[i][j];
}

template <std::size_t W> struct VecOf;
template <> struct VecOf<4> { using type = V4; };
template <> struct VecOf<8> { using type = V8; };
template <> struct VecOf<16> { using type = V16; };

template <class Rot, bool PARENTS, std::size_t W, std::size_t... REST>
QM_INLINE void hash_lanes_pass(const std::uint8_t *input, std::size_t n, std::uint64_t counter,
                               std::uint32_t (*out)[8], std::size_t &j) {
    constexpr std::size_t STRIDE = PARENTS ? BLOCK_LEN : CHUNK_LEN;
    const std::uint8_t *inputs[W];
    for (; j + W <= n; j += W) {
        for (std::size_t k = 0; k < W; ++k)
            inputs[k] = input + (j + k) * STRIDE;
        hash_lanes<typename VecOf<W>::type, W, Rot, PARENTS>(inputs, PARENTS ? 0 : counter + j,
                                                             out + j);
    }
    if constexpr (sizeof...(REST) > 0) {
        hash_lanes_pass<Rot, PARENTS, REST...>(input, n, counter, out, j);
    } else if (j < n) {
        // Fewer inputs than the narrowest lanes: fill the spare lanes with the last input again
        // and keep only the real results.
        std::size_t r = n - j;
        for (std::size_t k = 0; k < W; ++k)
            inputs[k] = input + (j + std::min(k, r - 1)) * STRIDE;
        std::uint32_t tmp[W][8];
        hash_lanes<typename VecOf<W>::type, W, Rot, PARENTS>(inputs, PARENTS ? 0 : counter + j,
                                                             tmp);
        std::memcpy(out + j, tmp, r * sizeof tmp[0]);
        j = n;
    }
}

// `n` chunks, or `n` parent nodes, the widest lanes first; the portable kernel has no lanes
// and takes them one at a time with C. (No lambdas here: they would not inherit the caller's
// instruction set.)
template <class C, class Rot, bool PARENTS, std::size_t... WIDTHS>
QM_INLINE void hash_many(const std::uint8_t *input, std::size_t n, std::uint64_t counter,
                         std::uint32_t (*out)[8]) {
    constexpr std::size_t STRIDE = PARENTS ? BLOCK_LEN : CHUNK_LEN;
    std::size_t j = 0;
    if constexpr (sizeof...(WIDTHS) > 0)
        hash_lanes_pass<Rot, PARENTS, WIDTHS...>(input, n, counter, out, j);
    for (; j < n; ++j) {
        if constexpr (PARENTS) {
            std::uint32_t m[16];
            std::memcpy(m, input + j * STRIDE, sizeof m);
            C::run(IV, m, 0, BLOCK_LEN, PARENT, out[j]);
        } else {
            hash_chunk_with<C>(input + j * STRIDE, counter + j, out[j]);
        }
    }
}

// ---- The kernels --------------------------------------------------------------------------

// Each kernel's functions: C is its one-block compression, Rot its rotations, WIDTHS the lane
// counts it runs many chunks or parents with. TARGET is the instruction set they are compiled for.
#define QM_KERNEL_FUNCTIONS(NAME, TARGET, C, ROT, ...)                                             \
    TARGET void compress_##NAME(const std::uint32_t cv[8], const std::uint32_t m[16],              \
                                std::uint64_t counter, std::uint32_t block_len,                    \
                                std::uint32_t flags, std::uint32_t out[8]) {                       \
        C::run(cv, m, counter, block_len, flags, out);                                             \
    }                                                                                              \
    TARGET void compress_blocks_##NAME(std::uint32_t cv[8], const std::uint8_t *blocks,            \
                                       std::size_t n, std::uint64_t counter,                       \
                                       std::uint32_t flags) {                                      \
        compress_blocks_with<C>(cv, blocks, n, counter, flags);                                    \
    }                                                                                              \
    TARGET void hash_chunks_##NAME(const std::uint8_t *input, std::size_t n,                       \
                                   std::uint64_t counter, std::uint32_t(*out)[8]) {                \
        hash_many<C, ROT, false __VA_OPT__(, ) __VA_ARGS__>(input, n, counter, out);               \
    }                                                                                              \
    TARGET void hash_parents_##NAME(const std::uint32_t(*in)[8], std::size_t n,                    \
                                    std::uint32_t(*out)[8]) {                                      \
        hash_many<C, ROT, true __VA_OPT__(, ) __VA_ARGS__>(                                        \
            reinterpret_cast<const std::uint8_t *>(in), n, 0, out);                                \
    }                                                                                              \
    constexpr detail::Kernel NAME##_KERNEL {                                                       \
#NAME, compress_##NAME, compress_blocks_##NAME, hash_chunks_##NAME, hash_parents_##NAME    \
    }

#define QM_NO_TARGET

QM_KERNEL_FUNCTIONS(portable, QM_NO_TARGET, CompressScalar, RotShift);

#if defined(__x86_64__)
// x86-64 always has SSE2: no dispatch needed.
QM_KERNEL_FUNCTIONS(sse2, QM_NO_TARGET, CompressRows<RotShift>, RotShift, 4);
QM_KERNEL_FUNCTIONS(avx2, __attribute__((target("avx2"))), CompressRows<RotBytes>, RotBytes, 8, 4);
// AVX-512VL rotates 128- and 256-bit vectors in one instruction too.
QM_KERNEL_FUNCTIONS(avx512, __attribute__((target("avx512f,avx512vl"))), CompressRows<RotShift>,
                    RotShift, 16, 8, 4);
#endif

// The kernels this processor can run, best first.
std::span<const detail::Kernel *const> supported_kernels() {
    static const auto list = [] {
        struct List {
            std::array<const detail::Kernel *, 4> items{};
            std::size_t size = 0;
        } l;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
            l.items[l.size++] = &avx512_KERNEL;
        if (__builtin_cpu_supports("avx2"))
            l.items[l.size++] = &avx2_KERNEL;
        l.items[l.size++] = &sse2_KERNEL;
#endif
        l.items[l.size++] = &portable_KERNEL;
        return l;
    }();
    return {list.items.data(), list.size};
}

const detail::Kernel *best_kernel() {
    static const detail::Kernel *const best = supported_kernels().front();
    return best;
}

void parent_cv(const detail::Kernel &k, const std::uint32_t left[8], const std::uint32_t right[8],
               std::uint32_t flags, std::uint32_t out[8]) {
    std::uint32_t m[16];
    std::memcpy(m, left, 32);
    std::memcpy(m + 8, right, 32);
    k.compress(IV, m, 0, BLOCK_LEN, PARENT | flags, out);
}

// The chaining value of one chunk of `len` bytes (at most CHUNK_LEN), numbered `counter`;
// `flags` adds ROOT when the chunk is the whole input.
void chunk_cv(const detail::Kernel &k, const std::uint8_t *p, std::size_t len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[8]) {
    std::memcpy(out, IV, 32);
    std::size_t full = len == 0 ? 0 : (len - 1) / BLOCK_LEN;
    k.compress_blocks(out, p, full, counter, CHUNK_START);
    std::size_t rest = len - full * BLOCK_LEN;
    std::uint8_t block[BLOCK_LEN] = {};
    if (rest > 0)
        std::memcpy(block, p + full * BLOCK_LEN, rest);
    std::uint32_t m[16];
    load_block(block, m);
    k.compress(out, m, counter, static_cast<std::uint32_t>(rest),
               (full == 0 ? CHUNK_START : 0) | CHUNK_END | flags, out);
}

// A whole input of at most one chunk: that chunk is the root.
Hash hash_one_chunk(const detail::Kernel &k, const std::uint8_t *p, std::size_t len) {
    std::uint32_t cv[8];
    chunk_cv(k, p, len, 0, ROOT, cv);
    return words_to_hash(cv);
}

// Chunks a one-shot hash takes into one reduction: their chaining values sit on the stack
// (8 KiB), and each level of the tree above them is hashed in lanes.
constexpr std::size_t SPAN_CHUNKS = 256;

// The chaining values of the `len` bytes at `p` (at most SPAN_CHUNKS chunks, the last one
// possibly partial, numbered from `counter`), reduced level by level, each level's pairs in
// lanes and an odd last value carried up, until at most `keep` remain; returns how many. This
// pairing builds BLAKE3's tree: every left subtree is whole, the last one on the right takes
// the rest. With `keep` 2 the caller makes the root of the two; with 1 the span is a subtree.
std::size_t reduce_span(const detail::Kernel &k, const std::uint8_t *p, std::size_t len,
                        std::uint64_t counter, std::size_t keep, std::uint32_t (*cvs)[8]) {
    const std::size_t whole = len / CHUNK_LEN;
    for (std::size_t j = 0; j < whole; j += MAX_BATCH)
        k.hash_chunks(p + j * CHUNK_LEN, std::min(MAX_BATCH, whole - j), counter + j, cvs + j);
    std::size_t n = whole;
    if (len % CHUNK_LEN != 0)
        chunk_cv(k, p + whole * CHUNK_LEN, len % CHUNK_LEN, counter + whole, 0, cvs[n++]);
    while (n > keep) {
        const std::size_t pairs = n / 2;
        // In place: batch i writes entries below those any later batch reads.
        for (std::size_t j = 0; j < pairs; j += MAX_BATCH / 2)
            k.hash_parents(cvs + 2 * j, std::min(MAX_BATCH / 2, pairs - j), cvs + j);
        if (n % 2 != 0)
            std::memcpy(cvs[pairs], cvs[n - 1], sizeof cvs[0]);
        n = pairs + n % 2;
    }
    return n;
}

// An input of more than one chunk, whose length is known: every whole chunk, the last one too,
// is hashed in lanes, and so is every level of parents but the root. Spans of SPAN_CHUNKS
// chunks with more input after them are whole subtrees, kept on a stack of their chaining
// values and merged as in the incremental hasher.
Hash hash_many_chunks(const detail::Kernel &k, const std::uint8_t *p, std::size_t len) {
    std::uint32_t cvs[SPAN_CHUNKS][8];
    std::uint32_t stack[MAX_DEPTH][8];
    std::size_t depth = 0;
    std::uint64_t counter = 0;
    constexpr std::size_t SPAN = SPAN_CHUNKS * CHUNK_LEN;
    for (; len > SPAN; p += SPAN, len -= SPAN) {
        reduce_span(k, p, SPAN, counter, 1, cvs);
        counter += SPAN_CHUNKS;
        // Each trailing zero bit of the count of spans completes a subtree.
        for (std::uint64_t spans = counter / SPAN_CHUNKS; spans % 2 == 0; spans /= 2)
            parent_cv(k, stack[--depth], cvs[0], 0, cvs[0]);
        std::memcpy(stack[depth++], cvs[0], sizeof cvs[0]);
    }
    std::uint32_t out[8];
    if (depth == 0) {
        // The whole input is one span of at least two chunks: the root joins its two halves.
        reduce_span(k, p, len, counter, 2, cvs);
        parent_cv(k, cvs[0], cvs[1], ROOT, out);
        return words_to_hash(out);
    }
    reduce_span(k, p, len, counter, 1, cvs);
    std::memcpy(out, cvs[0], sizeof out);
    while (depth-- > 0)
        parent_cv(k, stack[depth], out, depth == 0 ? ROOT : 0, out);
    return words_to_hash(out);
}

} // namespace

// ---- Incremental hasher -------------------------------------------------------------------

void Hasher::reset() noexcept {
    // `buf_` and `stack_` are read only below `buf_len_` and `stack_len_`, so they are not
    // cleared: a hasher is made for every digest, and the stack alone is 1.7 KB.
    std::memcpy(cv_, IV, sizeof cv_);
    chunk_counter_ = 0;
    buf_len_ = 0;
    blocks_compressed_ = 0;
    stack_len_ = 0;
    kernel_ = best_kernel();
}

void Hasher::update(std::span<const std::uint8_t> input) noexcept {
    update(input.data(), input.size());
}

void Hasher::absorb_in_chunk(const std::uint8_t *p, std::size_t len) noexcept {
    while (len > 0) {
        if (buf_len_ == BLOCK_LEN) {
            // A full buffered block with more input after it: it is not the chunk's last.
            kernel_->compress_blocks(cv_, buf_, 1, chunk_counter_,
                                     blocks_compressed_ == 0 ? CHUNK_START : 0);
            ++blocks_compressed_;
            buf_len_ = 0;
        }
        if (buf_len_ == 0 && len > BLOCK_LEN) {
            // Blocks straight from the input, keeping the last one (it may end the chunk).
            std::size_t n = (len - 1) / BLOCK_LEN;
            kernel_->compress_blocks(cv_, p, n, chunk_counter_,
                                     blocks_compressed_ == 0 ? CHUNK_START : 0);
            blocks_compressed_ = static_cast<std::uint8_t>(blocks_compressed_ + n);
            p += n * BLOCK_LEN;
            len -= n * BLOCK_LEN;
        }
        std::size_t take = std::min(BLOCK_LEN - buf_len_, len);
        std::memcpy(buf_ + buf_len_, p, take);
        buf_len_ = static_cast<std::uint8_t>(buf_len_ + take);
        p += take;
        len -= take;
    }
}

void Hasher::push_subtree_cv(const std::uint32_t cv[8], std::uint64_t total_chunks,
                             unsigned level) noexcept {
    std::uint32_t cur[8];
    std::memcpy(cur, cv, sizeof cur);
    // `cv` is the root of the last 2^level chunks of `total_chunks`, the earlier ones being a
    // multiple of 2^level. Each further trailing zero bit of the count is a subtree it completes.
    // The stack then holds one entry per set bit of the count, so it neither underflows here nor
    // outgrows MAX_DEPTH below.
    total_chunks >>= level;
    while ((total_chunks & 1) == 0) {
        --stack_len_;
        parent_cv(*kernel_, stack_[stack_len_], cur, 0, cur);
        total_chunks >>= 1;
    }
    std::memcpy(stack_[stack_len_], cur, sizeof cur);
    ++stack_len_;
}

void Hasher::update(const void *data, std::size_t len) noexcept {
    if (len == 0)
        return;
    auto p = static_cast<const std::uint8_t *>(data);

    // Fill a partly filled chunk; close it only if more input follows.
    if (chunk_len() > 0) {
        std::size_t take = std::min(CHUNK_LEN - chunk_len(), len);
        absorb_in_chunk(p, take);
        p += take;
        len -= take;
        if (len == 0)
            return;
        std::uint32_t cv[8];
        std::uint32_t flags = (blocks_compressed_ == 0 ? CHUNK_START : 0) | CHUNK_END;
        std::uint32_t m[16];
        load_block(buf_, m);
        kernel_->compress(cv_, m, chunk_counter_, buf_len_, flags, cv);
        push_subtree_cv(cv, chunk_counter_ + 1, 0);
        std::memcpy(cv_, IV, sizeof cv_);
        ++chunk_counter_;
        buf_len_ = 0;
        blocks_compressed_ = 0;
    }

    // Whole chunks, in batches, as long as at least one byte remains after them. A batch is cut
    // into aligned power-of-two groups, each reduced to the root of its subtree in lanes.
    while (len > CHUNK_LEN) {
        std::size_t n = std::min((len - 1) / CHUNK_LEN, MAX_BATCH);
        std::uint32_t cvs[MAX_BATCH][8];
        kernel_->hash_chunks(p, n, chunk_counter_, cvs);
        p += n * CHUNK_LEN;
        len -= n * CHUNK_LEN;
        for (std::size_t j = 0; j < n;) {
            unsigned level = 0;
            while ((std::size_t{2} << level) <= n - j &&
                   chunk_counter_ % (std::uint64_t{2} << level) == 0)
                ++level;
            std::size_t size = std::size_t{1} << level;
            for (std::size_t nodes = size; nodes > 1; nodes /= 2)
                kernel_->hash_parents(cvs + j, nodes / 2, cvs + j);
            chunk_counter_ += size;
            push_subtree_cv(cvs[j], chunk_counter_, level);
            j += size;
        }
    }

    absorb_in_chunk(p, len);
}

Hash Hasher::finalize() const noexcept {
    std::uint32_t m[16];
    std::uint8_t block[BLOCK_LEN] = {};
    std::memcpy(block, buf_, buf_len_);
    load_block(block, m);
    std::uint32_t flags = (blocks_compressed_ == 0 ? CHUNK_START : 0) | CHUNK_END;
    std::uint32_t out[8];
    if (stack_len_ == 0) {
        kernel_->compress(cv_, m, chunk_counter_, buf_len_, flags | ROOT, out);
        return words_to_hash(out);
    }
    kernel_->compress(cv_, m, chunk_counter_, buf_len_, flags, out);
    for (std::size_t i = stack_len_; i-- > 0;)
        parent_cv(*kernel_, stack_[i], out, i == 0 ? ROOT : 0, out);
    return words_to_hash(out);
}

// ---- One-shot -----------------------------------------------------------------------------

Hash hash(const void *data, std::size_t len) noexcept {
    auto p = static_cast<const std::uint8_t *>(data);
    if (len <= CHUNK_LEN)
        return hash_one_chunk(*best_kernel(), p, len);
    return hash_many_chunks(*best_kernel(), p, len);
}

Hash hash(std::span<const std::uint8_t> input) noexcept {
    return hash(input.data(), input.size());
}

std::string_view kernel_name() noexcept {
    return best_kernel()->name;
}

namespace detail {

std::vector<std::string_view> kernels() {
    std::vector<std::string_view> names;
    for (const Kernel *k : supported_kernels())
        names.push_back(k->name);
    return names;
}

std::optional<Hash> hash_with(std::string_view kernel, std::span<const std::uint8_t> input) {
    for (const Kernel *k : supported_kernels()) {
        if (k->name != kernel)
            continue;
        Hasher h;
        h.kernel_ = k;
        h.update(input);
        return h.finalize();
    }
    return std::nullopt;
}

} // namespace detail

} // namespace qm::blake3
