#pragma once

// Address-space reservation for the guest's memory. The console gives the
// game a 32-bit address space; reserving all of it up front at a 4 GiB
// boundary lets recompiled code turn a guest address into a host pointer with
// one addition, and reserving costs address space only: pages are committed
// when the guest allocates them.

#include <windows.h>

#include <cstdint>
#include <optional>

namespace brackenmoore::platform {

static_assert(sizeof(void*) == 8, "the guest address space needs a 64-bit host");

inline constexpr std::uint64_t kGuestAddressSpaceSize = 0x1'0000'0000ull;

// Low 32 bits zero, so host = base + guest address.
inline constexpr std::uintptr_t kPreferredGuestBase = 0x1'0000'0000ull;

struct MemoryReservation {
  void* base = nullptr;
  std::uint64_t size = 0;
};

// Reserves `size` bytes of inaccessible address space, at `preferred_base`
// when that range is free, else wherever the system puts it. No value when
// the address space is exhausted.
inline std::optional<MemoryReservation> ReserveAddressSpace(std::uint64_t size,
                                                            std::uintptr_t preferred_base = 0) {
  if (size == 0) return std::nullopt;
  const auto bytes = static_cast<SIZE_T>(size);
  void* base = nullptr;
  if (preferred_base != 0) {
    base = VirtualAlloc(reinterpret_cast<void*>(preferred_base), bytes, MEM_RESERVE, PAGE_NOACCESS);
  }
  if (base == nullptr) base = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
  if (base == nullptr) return std::nullopt;
  return MemoryReservation{base, size};
}

// Makes [offset, offset + size) of the reservation usable; false when the
// range leaves the reservation or the system refuses.
inline bool CommitRange(const MemoryReservation& reservation, std::uint64_t offset,
                        std::uint64_t size, DWORD protection = PAGE_READWRITE) {
  if (reservation.base == nullptr || size == 0 || offset > reservation.size ||
      size > reservation.size - offset) {
    return false;
  }
  void* start = static_cast<char*>(reservation.base) + offset;
  return VirtualAlloc(start, static_cast<SIZE_T>(size), MEM_COMMIT, protection) != nullptr;
}

// Gives the pages of the range back, keeping the address space reserved.
inline bool DecommitRange(const MemoryReservation& reservation, std::uint64_t offset,
                          std::uint64_t size) {
  if (reservation.base == nullptr || size == 0 || offset > reservation.size ||
      size > reservation.size - offset) {
    return false;
  }
  void* start = static_cast<char*>(reservation.base) + offset;
  return VirtualFree(start, static_cast<SIZE_T>(size), MEM_DECOMMIT) != FALSE;
}

// Releases the whole reservation, committed pages included, and empties it.
inline void ReleaseReservation(MemoryReservation& reservation) {
  if (reservation.base != nullptr) VirtualFree(reservation.base, 0, MEM_RELEASE);
  reservation = {};
}

// Reservations start at multiples of this (64 KiB on current Windows).
inline std::uint32_t AllocationGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

}  // namespace brackenmoore::platform
