// Width of the memory operand of the x86-64 instruction that faulted, for
// the fault reports ("write of 4 bytes"). Only the instruction's prefixes
// and opcode are read: loads, stores and read-modify-writes of general,
// SSE, AVX and AVX-512 registers, and the string moves. Whatever else
// gives 0 and the report leaves the width out. Async-signal-safe: no
// calls, no state.
#include <initializer_list>

#include "kelcu_hostemu_internal.hpp"

namespace kelcuda {
namespace hostemu {
namespace detail {

namespace {

// Mandatory-prefix classes of the SSE encodings.
enum pfx : int { p_none = 0, p_66 = 1, p_f3 = 2, p_f2 = 3 };

bool in(unsigned char op, std::initializer_list<unsigned char> ops) {
  for (unsigned char o : ops)
    if (o == op) return true;
  return false;
}

// Packed, single or double scalar by prefix: the arithmetic and move rows.
unsigned by_prefix(int p, unsigned vec) { return p == p_f3 ? 4 : p == p_f2 ? 8 : vec; }

// Two-byte map (0F xx) without VEX, and the VEX/EVEX map 1.
unsigned map1(unsigned char op, int p, bool w, unsigned vec, unsigned gp, bool vex) {
  const unsigned mmx = vex ? vec : 8;  // no prefix: the 64-bit MMX forms
  switch (op) {
    case 0x10:
    case 0x11:
    case 0x51:
    case 0x58:
    case 0x59:
    case 0x5c:
    case 0x5d:
    case 0x5e:
    case 0x5f:
    case 0xc2: return by_prefix(p, vec);
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x17: return 8;
    case 0x14:
    case 0x15:
    case 0x28:
    case 0x29:
    case 0x2b:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57:
    case 0x5b:
    case 0xc6: return vec;
    case 0x2a: return p == p_none ? 8 : (w ? 8 : 4);
    case 0x2c:
    case 0x2d: return p == p_f3 ? 4 : p == p_f2 ? 8 : p == p_66 ? vec : 8;
    case 0x2e:
    case 0x2f: return p == p_66 ? 8 : 4;
    case 0x5a: return p == p_f3 ? 4 : p == p_f2 ? 8 : p == p_66 ? vec : vec / 2;
    case 0x6e: return w ? 8 : 4;
    case 0x7e: return p == p_f3 ? 8 : (w ? 8 : 4);
    case 0x6f:
    case 0x7f:
    case 0x70: return p == p_none ? mmx : vec;
    case 0xd6: return 8;
    case 0xe6: return p == p_f3 ? vec / 2 : vec;
    case 0xe7: return p == p_66 ? vec : mmx;
    default: break;
  }
  if (vex) return (op >= 0x60 && op <= 0x7f) || op >= 0xd0 ? vec : 0;
  if (in(op, {0xb6, 0xbe, 0xb0, 0xc0})) return 1;
  if (op >= 0x90 && op <= 0x9f) return 1;  // setcc
  if (op == 0xb7 || op == 0xbf) return 2;
  if (in(op, {0xb1, 0xc1, 0xaf, 0xa3, 0xab, 0xb3, 0xbb, 0xc3})) return gp;
  if (op >= 0x40 && op <= 0x4f) return gp;  // cmovcc
  if (op == 0xc7) return w ? 16 : 8;        // cmpxchg8b/16b
  if ((op >= 0x60 && op <= 0x7f) || op >= 0xd0) return p == p_66 ? 16 : 8;
  return 0;
}

// Maps 0F 38 and 0F 3A (and their VEX/EVEX forms).
unsigned map23(int map, unsigned char op, bool w, unsigned vec) {
  if (map == 3) {
    switch (op) {
      case 0x14:
      case 0x20: return 1;
      case 0x15: return 2;
      case 0x16:
      case 0x22: return w ? 8 : 4;
      case 0x17:
      case 0x21:
      case 0x0a: return 4;
      case 0x0b: return 8;
      default: return vec;
    }
  }
  switch (op) {
    case 0x18:
    case 0x58: return 4;  // broadcasts of one element
    case 0x19:
    case 0x59: return 8;
    case 0x78: return 1;
    case 0x79: return 2;
    default: break;
  }
  // Scalar fused multiply-adds: the rows ending in 9, b, d, f.
  if (op >= 0x99 && op <= 0xbf && (op & 1) && (op & 0xf) >= 9) return w ? 8 : 4;
  return vec;
}

}  // namespace

unsigned memory_operand_bytes(const unsigned char* c) {
#if !defined(__x86_64__)
  (void)c;
  return 0;
#else
  bool o16 = false;
  int rep = p_none;
  for (int k = 0; k < 14; ++k, ++c) {
    const unsigned char b = *c;
    if (b == 0x66)
      o16 = true;
    else if (b == 0xf3)
      rep = p_f3;
    else if (b == 0xf2)
      rep = p_f2;
    else if (!in(b, {0xf0, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65, 0x67}))
      break;
  }
  const int legacy = rep != p_none ? rep : o16 ? p_66 : p_none;
  if (*c == 0xc5 || *c == 0xc4) {
    const bool two = *c == 0xc5;
    const unsigned char last = two ? c[1] : c[2];
    const int map = two ? 1 : (c[1] & 0x1f);
    const bool w = !two && (c[2] & 0x80);
    const unsigned vec = (last & 4) ? 32 : 16;
    const unsigned char op = two ? c[2] : c[3];
    const int p = last & 3;
    return map == 1 ? map1(op, p, w, vec, 0, true) : map <= 3 ? map23(map, op, w, vec) : 0;
  }
  if (*c == 0x62) {
    const int map = c[1] & 7;
    const bool w = c[2] & 0x80;
    const int p = c[2] & 3;
    const unsigned ll = (c[3] >> 5) & 3;
    if (ll == 3) return 0;
    const unsigned vec = 16u << ll;
    // A broadcast reads one element.
    if (c[3] & 0x10) return w ? 8 : 4;
    const unsigned char op = c[4];
    return map == 1 ? map1(op, p, w, vec, 0, true) : map <= 3 ? map23(map, op, w, vec) : 0;
  }
  bool w = false;
  if ((*c & 0xf0) == 0x40) {
    w = *c & 8;
    ++c;
  }
  const unsigned gp = w ? 8 : o16 ? 2 : 4;
  const unsigned char op = *c;
  if (op == 0x0f) {
    if (c[1] == 0x38) return map23(2, c[2], w, 16);
    if (c[1] == 0x3a) return map23(3, c[2], w, 16);
    return map1(c[1], legacy, w, 16, gp, false);
  }
  if (op < 0x40 && (op & 7) < 4) return (op & 1) ? gp : 1;  // the ALU rows
  if (in(op, {0x84, 0x86, 0x88, 0x8a, 0x80, 0x82, 0xc0, 0xc6, 0xd0, 0xd2, 0xf6, 0xfe, 0xa4, 0xa6, 0xaa, 0xac, 0xae}))
    return 1;
  if (in(op, {0x85, 0x87, 0x89, 0x8b, 0x81, 0x83, 0xc1, 0xc7, 0xd1, 0xd3, 0xf7, 0xa5, 0xa7, 0xab, 0xad, 0xaf}))
    return gp;
  if (op == 0x63) return 4;  // movsxd reads 32 bits
  // push, pop, call: the stack's 8 bytes (FF /6 push, FF /2 call, 8F pop).
  if ((op >= 0x50 && op <= 0x5f) || op == 0xe8 || op == 0x8f || op == 0x68 || op == 0x6a) return 8;
  if (op == 0xff) {
    const int reg = (c[1] >> 3) & 7;
    return reg <= 1 ? gp : 8;
  }
  return 0;
#endif
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
