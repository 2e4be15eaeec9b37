#include "secret_key.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace veilix {

namespace {

size_t whole_pages(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = size == 0 ? 1 : (size + page - 1) / page;
  return pages * page;
}

}  // namespace

Secret_page::Secret_page(size_t size) : size_(whole_pages(size)) {
  data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data_ == MAP_FAILED) throw std::bad_alloc();
  // Excluded from dumps before any secret is written into it. A kernel that
  // does not know the advice cannot keep the bytes out of a core: refuse.
  if (::madvise(data_, size_, MADV_DONTDUMP) != 0) {
    ::munmap(data_, size_);
    throw std::bad_alloc();
  }
  // Kept out of swap where the limit allows; without it the bytes may reach
  // the swap device, which is no worse than any other memory of the host.
  locked_ = ::mlock(data_, size_) == 0;
}

Secret_page::~Secret_page() {
  OPENSSL_cleanse(data_, size_);
  if (locked_) ::munlock(data_, size_);
  ::munmap(data_, size_);
}

Secret_key::Secret_key(const unsigned char *bytes) : page_(size) {
  std::memcpy(page_.data(), bytes, size);
  wipe_key_registers();
}

namespace {

#if defined(__x86_64__)
#define VEILIX_XMM_0_15                                                   \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
      "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

// vzeroall clears registers 0-15 whole; the EVEX-encoded 128-bit xor
// clears 16-31 whole too, without a 512-bit instruction, which would slow
// the core's clock on some processors.
__attribute__((target("avx512f,avx512vl"))) void wipe_avx512() {
  asm volatile(
      "vzeroall\n\t"
      "vpxord %%xmm16, %%xmm16, %%xmm16\n\t"
      "vpxord %%xmm17, %%xmm17, %%xmm17\n\t"
      "vpxord %%xmm18, %%xmm18, %%xmm18\n\t"
      "vpxord %%xmm19, %%xmm19, %%xmm19\n\t"
      "vpxord %%xmm20, %%xmm20, %%xmm20\n\t"
      "vpxord %%xmm21, %%xmm21, %%xmm21\n\t"
      "vpxord %%xmm22, %%xmm22, %%xmm22\n\t"
      "vpxord %%xmm23, %%xmm23, %%xmm23\n\t"
      "vpxord %%xmm24, %%xmm24, %%xmm24\n\t"
      "vpxord %%xmm25, %%xmm25, %%xmm25\n\t"
      "vpxord %%xmm26, %%xmm26, %%xmm26\n\t"
      "vpxord %%xmm27, %%xmm27, %%xmm27\n\t"
      "vpxord %%xmm28, %%xmm28, %%xmm28\n\t"
      "vpxord %%xmm29, %%xmm29, %%xmm29\n\t"
      "vpxord %%xmm30, %%xmm30, %%xmm30\n\t"
      "vpxord %%xmm31, %%xmm31, %%xmm31\n\t" ::
          : VEILIX_XMM_0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",
            "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",
            "xmm28", "xmm29", "xmm30", "xmm31");
}

__attribute__((target("avx"))) void wipe_avx() {
  asm volatile("vzeroall" ::: VEILIX_XMM_0_15);
}

void wipe_sse() {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\t"
      "pxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\t"
      "pxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\t"
      "pxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\t"
      "pxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15\n\t" ::
          : VEILIX_XMM_0_15);
}
#undef VEILIX_XMM_0_15

enum class Vector_registers { SSE, AVX, AVX512 };

Vector_registers vector_registers() {
  // The checks also ask whether the kernel saves the wider registers.
  static const Vector_registers kind =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
          ? Vector_registers::AVX512
      : __builtin_cpu_supports("avx") ? Vector_registers::AVX
                                      : Vector_registers::SSE;
  return kind;
}
#endif

/* Its own frame is the area: kept out of line so that it lies below the
 * caller's frame. */
__attribute__((noinline)) void wipe_stack_below_caller() {
  unsigned char area[STACK_TRACE_BYTES];
  OPENSSL_cleanse(area, sizeof area);
}

}  // namespace

void wipe_key_registers() {
#if defined(__x86_64__)
  switch (vector_registers()) {
    case Vector_registers::AVX512:
      wipe_avx512();
      break;
    case Vector_registers::AVX:
      wipe_avx();
      break;
    case Vector_registers::SSE:
      wipe_sse();
      break;
  }
#elif defined(__aarch64__)
  asm volatile(
      "movi v0.16b, #0\n\t"
      "movi v1.16b, #0\n\t"
      "movi v2.16b, #0\n\t"
      "movi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\t"
      "movi v5.16b, #0\n\t"
      "movi v6.16b, #0\n\t"
      "movi v7.16b, #0\n\t"
      "movi v8.16b, #0\n\t"
      "movi v9.16b, #0\n\t"
      "movi v10.16b, #0\n\t"
      "movi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\t"
      "movi v13.16b, #0\n\t"
      "movi v14.16b, #0\n\t"
      "movi v15.16b, #0\n\t"
      "movi v16.16b, #0\n\t"
      "movi v17.16b, #0\n\t"
      "movi v18.16b, #0\n\t"
      "movi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\t"
      "movi v21.16b, #0\n\t"
      "movi v22.16b, #0\n\t"
      "movi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\t"
      "movi v25.16b, #0\n\t"
      "movi v26.16b, #0\n\t"
      "movi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\t"
      "movi v29.16b, #0\n\t"
      "movi v30.16b, #0\n\t"
      "movi v31.16b, #0\n\t" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10",
            "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19",
            "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28",
            "v29", "v30", "v31");
#endif
}

void wipe_key_traces() {
  wipe_stack_below_caller();
  wipe_key_registers();
}

}  // namespace veilix
