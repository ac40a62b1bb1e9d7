/// \file kelcu_hostemu_types.hpp
/// Built-in vector types of the CUDA kernel language with the sizes and
/// alignments of a GPU's ABI, their make_* helpers, and dim3.
#pragma once

// Generates, for each element type, four plain aggregates of one to four components and a
// constexpr make_ function for each that brace-initialises it in x, y, z, w order. The alignment
// arguments fix the array layout too, since a struct's size is a multiple of its alignment: float3
// stays at 12 bytes with alignment 4, while double4 takes 32 bytes with alignment 16. dim3
// converts to and from uint3, so the uint expansion has to come before it.
#define KELCU_VEC_TYPES(name, T, a1, a2, a3, a4)                                       \
  struct __attribute__((aligned(a1))) name##1 {                                        \
    T x;                                                                               \
  };                                                                                   \
  struct __attribute__((aligned(a2))) name##2 {                                        \
    T x, y;                                                                            \
  };                                                                                   \
  struct __attribute__((aligned(a3))) name##3 {                                        \
    T x, y, z;                                                                         \
  };                                                                                   \
  struct __attribute__((aligned(a4))) name##4 {                                        \
    T x, y, z, w;                                                                      \
  };                                                                                   \
  inline constexpr name##1 make_##name##1(T x) { return name##1 {x}; }                 \
  inline constexpr name##2 make_##name##2(T x, T y) { return name##2 {x, y}; }         \
  inline constexpr name##3 make_##name##3(T x, T y, T z) { return name##3 {x, y, z}; } \
  inline constexpr name##4 make_##name##4(T x, T y, T z, T w) { return name##4 {x, y, z, w}; }

// Two-component types are aligned to their whole size, four-component ones
// to 16 bytes at most; one- and three-component types to their element.
KELCU_VEC_TYPES(char, signed char, 1, 2, 1, 4)
KELCU_VEC_TYPES(uchar, unsigned char, 1, 2, 1, 4)
KELCU_VEC_TYPES(short, short, 2, 4, 2, 8)
KELCU_VEC_TYPES(ushort, unsigned short, 2, 4, 2, 8)
KELCU_VEC_TYPES(int, int, 4, 8, 4, 16)
KELCU_VEC_TYPES(uint, unsigned int, 4, 8, 4, 16)
KELCU_VEC_TYPES(long, long, sizeof(long), 2 * sizeof(long), sizeof(long), 16)
KELCU_VEC_TYPES(ulong, unsigned long, sizeof(long), 2 * sizeof(long), sizeof(long), 16)
KELCU_VEC_TYPES(longlong, long long, 8, 16, 8, 16)
KELCU_VEC_TYPES(ulonglong, unsigned long long, 8, 16, 8, 16)
KELCU_VEC_TYPES(float, float, 4, 8, 4, 16)
KELCU_VEC_TYPES(double, double, 8, 16, 8, 16)

#undef KELCU_VEC_TYPES

struct dim3 {
  // Unsigned, so a negative int handed to the constructor wraps: -1 is stored as 4294967295.
  unsigned int x, y, z;
  // Omitted axes become 1, not 0, which keeps the product x * y * z right: dim3(256) is 256 x 1 x
  // 1. Not being explicit, it also lets a bare integer stand where a dim3 is expected.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  // Takes all three components as they are; a zero stays zero, as the defaults of 1 play no part
  // here.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  // Yields a copy, so changing the result leaves this dim3 as it was.
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
