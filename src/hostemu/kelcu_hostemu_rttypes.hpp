/// \file kelcu_hostemu_rttypes.hpp
/// The runtime's types, enums and flags. Where the build found the CUDA
/// toolkit (KELCU_HOSTEMU_TOOLKIT), they are the toolkit's own plain type
/// headers, so that its other headers (cuComplex.h, curand_kernel.h,
/// cuda_fp16.h, ...) meet the same types in one translation unit; else the
/// emulation's own, with the same names and values.
#pragma once

#include <cstddef>

// The toolkit's cuda_runtime_api.h is never included: its declarations are
// the emulation's (its vector_functions.h asks for it).
#ifndef __CUDA_RUNTIME_API_H__
#define __CUDA_RUNTIME_API_H__
#endif

// The runtime version the emulation stands in for: the toolkit's whose
// types it uses (KELCU_HOSTEMU_TOOLKIT holds its CUDART_VERSION), else 12.0.
#ifdef KELCU_HOSTEMU_TOOLKIT
#define CUDART_VERSION KELCU_HOSTEMU_TOOLKIT
#else
// The number is major times 1000 plus minor times 10, so 12000 reads as 12.0. A new value has to
// keep this form, because the compiler version macros below are computed from it. It is separate
// from the CUDA_VERSION default that follows, so the two literals have to be changed together.
#define CUDART_VERSION 12000
// The driver API's version, which <cuda.h> gives where it exists.
#ifndef CUDA_VERSION
#define CUDA_VERSION 12000
#endif
#endif
#ifndef __CUDACC_VER_MAJOR__
// The guard tests this macro alone, yet all three are set under it: whoever defines the major
// number beforehand has to supply the minor and build numbers too. Integer division drops the
// minor part, so 12040 gives 12.
#define __CUDACC_VER_MAJOR__ (CUDART_VERSION / 1000)
// The two operators have equal precedence and run left to right: 12040 % 1000 is 40, and 40 / 10
// is 4. The last decimal digit of the version is dropped.
#define __CUDACC_VER_MINOR__ (CUDART_VERSION % 1000 / 10)
// CUDART_VERSION carries no build number to derive this from, so a program that compares builds
// sees zero whatever the version.
#define __CUDACC_VER_BUILD__ 0
#endif

// Every cudaError_t the emulation names, with its text. The toolkit has
// more; those print as unknown.
#define KELCU_HOSTEMU_ERRORS(X)                                                                               \
  X(cudaSuccess, 0, "no error")                                                                               \
  X(cudaErrorInvalidValue, 1, "invalid argument")                                                             \
  X(cudaErrorMemoryAllocation, 2, "out of memory")                                                            \
  X(cudaErrorInitializationError, 3, "initialization error")                                                  \
  X(cudaErrorCudartUnloading, 4, "driver shutting down")                                                      \
  X(cudaErrorProfilerDisabled, 5, "profiler disabled while using external profiling tool")                    \
  X(cudaErrorInvalidConfiguration, 9, "invalid configuration argument")                                       \
  X(cudaErrorInvalidPitchValue, 12, "invalid pitch argument")                                                 \
  X(cudaErrorInvalidSymbol, 13, "invalid device symbol")                                                      \
  X(cudaErrorInvalidHostPointer, 16, "invalid host pointer")                                                  \
  X(cudaErrorInvalidDevicePointer, 17, "invalid device pointer")                                              \
  X(cudaErrorInvalidTexture, 18, "invalid texture reference")                                                 \
  X(cudaErrorInvalidTextureBinding, 19, "invalid texture binding")                                            \
  X(cudaErrorInvalidChannelDescriptor, 20, "invalid channel descriptor")                                      \
  X(cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy")                                 \
  X(cudaErrorAddressOfConstant, 22, "address of a constant is not allowed")                                   \
  X(cudaErrorTextureFetchFailed, 23, "fetch from a texture failed")                                           \
  X(cudaErrorSynchronizationError, 25, "incorrect use of synchronization")                                    \
  X(cudaErrorInvalidFilterSetting, 26, "linear filtering not supported for this format")                      \
  X(cudaErrorInvalidNormSetting, 27, "read as normalized float not supported for this format")                \
  X(cudaErrorMixedDeviceExecution, 28, "mixed device and emulation code")                                     \
  X(cudaErrorNotYetImplemented, 31, "feature not yet implemented")                                            \
  X(cudaErrorMemoryValueTooLarge, 32, "memory size or pointer value too large")                               \
  X(cudaErrorInsufficientDriver, 35, "driver version is insufficient for runtime version")                    \
  X(cudaErrorCallRequiresNewerDriver, 36, "API call requires a newer driver")                                 \
  X(cudaErrorInvalidSurface, 37, "invalid surface reference")                                                 \
  X(cudaErrorDuplicateVariableName, 43, "duplicate global variable name")                                     \
  X(cudaErrorDuplicateTextureName, 44, "duplicate texture name")                                              \
  X(cudaErrorDuplicateSurfaceName, 45, "duplicate surface name")                                              \
  X(cudaErrorDevicesUnavailable, 46, "all devices are busy or unavailable")                                   \
  X(cudaErrorIncompatibleDriverContext, 49, "incompatible driver context")                                    \
  X(cudaErrorMissingConfiguration, 52, "launch without a configuration")                                      \
  X(cudaErrorPriorLaunchFailure, 53, "unspecified failure of an earlier launch")                              \
  X(cudaErrorLaunchMaxDepthExceeded, 65, "launch nesting too deep")                                           \
  X(cudaErrorLaunchFileScopedTex, 66, "launch uses a file-scoped texture")                                    \
  X(cudaErrorLaunchFileScopedSurf, 67, "launch uses a file-scoped surface")                                   \
  X(cudaErrorSyncDepthExceeded, 68, "synchronization nesting too deep")                                       \
  X(cudaErrorLaunchPendingCountExceeded, 69, "too many pending launches")                                     \
  X(cudaErrorInvalidDeviceFunction, 98, "invalid device function")                                            \
  X(cudaErrorNoDevice, 100, "no emulated device available")                                                   \
  X(cudaErrorInvalidDevice, 101, "invalid device ordinal")                                                    \
  X(cudaErrorDeviceNotLicensed, 102, "device not licensed")                                                   \
  X(cudaErrorSoftwareValidityNotEstablished, 103, "software validity not established")                        \
  X(cudaErrorStartupFailure, 127, "device startup failure")                                                   \
  X(cudaErrorInvalidKernelImage, 200, "device kernel image is invalid")                                       \
  X(cudaErrorDeviceUninitialized, 201, "invalid device context")                                              \
  X(cudaErrorMapBufferObjectFailed, 205, "mapping of buffer object failed")                                   \
  X(cudaErrorUnmapBufferObjectFailed, 206, "unmapping of buffer object failed")                               \
  X(cudaErrorArrayIsMapped, 207, "array is mapped")                                                           \
  X(cudaErrorAlreadyMapped, 208, "resource already mapped")                                                   \
  X(cudaErrorNoKernelImageForDevice, 209, "no kernel image is available for the device")                      \
  X(cudaErrorAlreadyAcquired, 210, "resource already acquired")                                               \
  X(cudaErrorNotMapped, 211, "resource not mapped")                                                           \
  X(cudaErrorNotMappedAsArray, 212, "resource not mapped as array")                                           \
  X(cudaErrorNotMappedAsPointer, 213, "resource not mapped as pointer")                                       \
  X(cudaErrorECCUncorrectable, 214, "uncorrectable ECC error encountered")                                    \
  X(cudaErrorUnsupportedLimit, 215, "limit is not supported on this architecture")                            \
  X(cudaErrorDeviceAlreadyInUse, 216, "exclusive-thread device already in use")                               \
  X(cudaErrorPeerAccessUnsupported, 217, "peer access is not supported between these devices")                \
  X(cudaErrorInvalidPtx, 218, "a PTX JIT compilation failed")                                                 \
  X(cudaErrorInvalidGraphicsContext, 219, "invalid graphics context")                                         \
  X(cudaErrorNvlinkUncorrectable, 220, "uncorrectable link error")                                            \
  X(cudaErrorJitCompilerNotFound, 221, "PTX JIT compiler not found")                                          \
  X(cudaErrorUnsupportedPtxVersion, 222, "unsupported PTX version")                                           \
  X(cudaErrorJitCompilationDisabled, 223, "PTX JIT compilation disabled")                                     \
  X(cudaErrorUnsupportedExecAffinity, 224, "unsupported execution affinity")                                  \
  X(cudaErrorInvalidSource, 300, "invalid source")                                                            \
  X(cudaErrorFileNotFound, 301, "file not found")                                                             \
  X(cudaErrorSharedObjectSymbolNotFound, 302, "shared object symbol not found")                               \
  X(cudaErrorSharedObjectInitFailed, 303, "shared object initialization failed")                              \
  X(cudaErrorOperatingSystem, 304, "OS call failed or operation not supported on this OS")                    \
  X(cudaErrorInvalidResourceHandle, 400, "invalid resource handle")                                           \
  X(cudaErrorIllegalState, 401, "the operation cannot be performed in the present state")                     \
  X(cudaErrorSymbolNotFound, 500, "named symbol not found")                                                   \
  X(cudaErrorNotReady, 600, "device not ready")                                                               \
  X(cudaErrorIllegalAddress, 700, "an illegal memory access was encountered")                                 \
  X(cudaErrorLaunchOutOfResources, 701, "too many resources requested for launch")                            \
  X(cudaErrorLaunchTimeout, 702, "the launch timed out and was terminated")                                   \
  X(cudaErrorLaunchIncompatibleTexturing, 703, "launch uses incompatible texturing")                          \
  X(cudaErrorPeerAccessAlreadyEnabled, 704, "peer access is already enabled")                                 \
  X(cudaErrorPeerAccessNotEnabled, 705, "peer access has not been enabled")                                   \
  X(cudaErrorSetOnActiveProcess, 708, "cannot set while device is active in this process")                    \
  X(cudaErrorContextIsDestroyed, 709, "context is destroyed")                                                 \
  X(cudaErrorAssert, 710, "device-side assert triggered")                                                     \
  X(cudaErrorTooManyPeers, 711, "peer mapping resources exhausted")                                           \
  X(cudaErrorHostMemoryAlreadyRegistered, 712, "part or all of the requested memory range is already mapped") \
  X(cudaErrorHostMemoryNotRegistered, 713, "pointer does not correspond to a registered memory region")       \
  X(cudaErrorHardwareStackError, 714, "hardware stack error")                                                 \
  X(cudaErrorIllegalInstruction, 715, "an illegal instruction was encountered")                               \
  X(cudaErrorMisalignedAddress, 716, "misaligned address")                                                    \
  X(cudaErrorInvalidAddressSpace, 717, "operation not supported on global/shared address space")              \
  X(cudaErrorInvalidPc, 718, "invalid program counter")                                                       \
  X(cudaErrorLaunchFailure, 719, "unspecified launch failure")                                                \
  X(cudaErrorCooperativeLaunchTooLarge, 720, "too many blocks in cooperative launch")                         \
  X(cudaErrorNotPermitted, 800, "operation not permitted")                                                    \
  X(cudaErrorNotSupported, 801, "operation not supported")                                                    \
  X(cudaErrorSystemNotReady, 802, "system not yet initialized")                                               \
  X(cudaErrorSystemDriverMismatch, 803, "system has unsupported display driver / cuda driver combination")    \
  X(cudaErrorCompatNotSupportedOnDevice, 804, "forward compatibility not supported on this device")           \
  X(cudaErrorStreamCaptureUnsupported, 900, "operation not permitted when stream is capturing")               \
  X(cudaErrorStreamCaptureInvalidated, 901, "stream capture invalidated")                                     \
  X(cudaErrorStreamCaptureMerge, 902, "stream capture merge not permitted")                                   \
  X(cudaErrorStreamCaptureUnmatched, 903, "stream capture unmatched")                                         \
  X(cudaErrorStreamCaptureUnjoined, 904, "stream capture unjoined")                                           \
  X(cudaErrorStreamCaptureIsolation, 905, "stream capture isolation violated")                                \
  X(cudaErrorStreamCaptureImplicit, 906, "implicit stream in capture")                                        \
  X(cudaErrorCapturedEvent, 907, "operation not permitted on a captured event")                               \
  X(cudaErrorStreamCaptureWrongThread, 908, "stream capture ended in another thread")                         \
  X(cudaErrorTimeout, 909, "wait operation timed out")                                                        \
  X(cudaErrorGraphExecUpdateFailure, 910, "graph update not performed")                                       \
  X(cudaErrorUnknown, 999, "unknown error")

#ifdef KELCU_HOSTEMU_TOOLKIT

#include <driver_types.h>
#include <library_types.h>
#include <vector_functions.h>
#include <vector_types.h>

#else

#define __DRIVER_TYPES_H__
#define __VECTOR_TYPES_H__
#define __LIBRARY_TYPES_H__
#define CUDART_CB

// Turns one entry of the error list into one enumerator and drops the text:
// X(cudaErrorInvalidValue, 1, "invalid argument") becomes cudaErrorInvalidValue = 1, with its
// comma. The comma left after the last entry is legal in an enum. Other users of the list can pass
// a macro of their own and keep the text, so numbers and messages come from one place.
#define KELCU_HOSTEMU_ENUMERATOR(name, value, text) name = value,
// New codes go into the list, not here. The values have gaps (5 is followed by 9, 910 by 999), so
// a code can't index a table of texts. Two names with one value would compile here, but would
// collide as case labels in a switch generated from the same list. With no fixed underlying type
// and 999 as the largest value, the enum is only sure to represent 0 to 1023; an integer from
// elsewhere needs a range check before the cast.
enum cudaError { KELCU_HOSTEMU_ERRORS(KELCU_HOSTEMU_ENUMERATOR) };
#undef KELCU_HOSTEMU_ENUMERATOR
// An alias, not a type of its own: cudaError and cudaError_t can't tell two overloads apart. The
// stream callback type at the end of the file needs this name in both configurations.
typedef cudaError cudaError_t;

// The first four values are two bits: bit 1 is set when the source is on the device, bit 0 when
// the destination is. Device to host is therefore 2 and device to device 3. Reordering them would
// break programs that pass or store the plain number.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  // Lies outside the two-bit scheme: the direction has to be found from the pointers themselves.
  // Code that decodes the bits must handle this value first, since 4 has both low bits clear and
  // would read as host to host.
  cudaMemcpyDefault = 4,
};

#include "kelcu_hostemu_types.hpp"

// Streams and events. Work is done when it is issued, so every stream is
// in order and an event is complete once recorded. The handle types have
// the toolkit's names in both configurations.
struct CUstream_st;
// Both handle structs are only declared here, so users can hold and compare pointers to them but
// not dereference or size them. Two separate tags, rather than void*, make the compiler refuse an
// event where a stream is expected.
struct CUevent_st;
// A null handle is a valid argument and means the default stream, so null can't serve as a sign of
// failure on its own.
typedef CUstream_st* cudaStream_t;
typedef CUevent_st* cudaEvent_t;
// The two special streams are small integers cast to the handle type, not addresses of objects.
// Code that takes a cudaStream_t must compare with them, and with null, before it follows the
// pointer. The cast also keeps them out of constant expressions.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
// The flag groups from here on are independent and reuse the same bits: 0x01 is non-blocking for a
// stream, blocking for an event and portable for host memory. A flag passed to the wrong call
// compiles without complaint, as they are all plain integers.
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
// Event flags are single bits and combine with OR. An interprocess event also has to have timing
// disabled, which gives 0x02 | 0x04 = 0x06.
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04
// The default is the absence of bits, so it can't be tested with &; compare the whole flag word
// with zero instead.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
// Registration shares the portable and mapped bits with allocation, but 0x04 differs:
// write-combined there, I/O memory here. A flag word kept for a host block therefore can't be read
// without knowing which call made it.
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08
// The scheduling choices fill the three low bits and are alternatives, not options to be combined.
// Automatic is zero, so it is recognised by masking and comparing, not by testing a bit.
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
// The older spelling of the flag above, with the same value; a switch that lists both names would
// not compile.
#define cudaDeviceBlockingSync 0x04
// Separates the scheduling choice from the option bits: 0x0c & 0x07 gives 0x04, blocking sync, and
// leaves 0x08, map host, outside.
#define cudaDeviceScheduleMask 0x07
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10
// Wider than the flags named above, which together reach only 0x1f. A check against this mask
// rejects 0x100 but lets 0x20 through, although that bit has no name here.
#define cudaDeviceMask 0xff
#define cudaOccupancyDefault 0x00
#define cudaOccupancyDisableCachingOverride 0x01

// The function returns nothing, so it can report a failure only through what userData points to.
// That pointer carries no size or owner: whoever enqueues the function must keep the object alive
// until it has run.
typedef void(CUDART_CB* cudaHostFn_t)(void* userData);

// Numbering starts at 8, so these values are neither bits nor array indices. An attribute number
// that came through an int can also be mistaken for a cudaDeviceAttr, where 8 is the shared memory
// per block.
enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// A single choice, not a set of flags, even though 3 equals 1 | 2. Zero is no preference, so a
// zeroed setting asks for nothing.
enum cudaFuncCache {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3,
};

// The computeMode field of cudaDeviceProp is a plain int: a value of this enum converts to it
// silently, while the way back needs a cast.
enum cudaComputeMode {
  cudaComputeModeDefault = 0,
  cudaComputeModeExclusive = 1,
  cudaComputeModeProhibited = 2,
  cudaComputeModeExclusiveProcess = 3,
};

// The numbers are part of the interface and deliberately explicit, with gaps such as 20 to 30 and
// 41 to 50. Inserting a name without a value would take the number after its neighbour and could
// shift those behind it. A lookup should be a switch with a default, since a program can cast in a
// number that has no name here.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrSurfaceAlignment = 30,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrTccDriver = 35,
  cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrTexturePitchAlignment = 51,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrStreamPrioritiesSupported = 78,
  cudaDevAttrGlobalL1CacheSupported = 79,
  cudaDevAttrLocalL1CacheSupported = 80,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83,
  cudaDevAttrIsMultiGpuBoard = 84,
  cudaDevAttrHostNativeAtomicSupported = 86,
  cudaDevAttrPageableMemoryAccess = 88,
  cudaDevAttrConcurrentManagedAccess = 89,
  cudaDevAttrComputePreemptionSupported = 90,
  cudaDevAttrCanUseHostPointerForRegisteredMem = 91,
  cudaDevAttrCooperativeLaunch = 95,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106,
};

/// The fields programs read most; the values are those of a mid-range GPU,
/// with one multiprocessor per host worker.
struct cudaDeviceProp {
  // Fixed storage, so a name holds at most 255 characters and its terminating null. With no
  // pointer among its members, the whole struct can be zeroed or copied by assignment, and the
  // copy shares nothing.
  char name[256];
  // In bytes, and std::size_t because an int ends just below 2 GiB. The attribute enum above has
  // no entry for the total memory, so this field is where a program finds it.
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  std::size_t memPitch;
  int maxThreadsPerBlock;
  // The limits for x, y and z apply together with maxThreadsPerBlock, which bounds their product.
  // If every limit were 1024, a block of 64 x 32 would fit on each side and still be refused, as
  // it has 2048 threads.
  int maxThreadsDim[3];
  int maxGridSize[3];
  // In kilohertz, as is memoryClockRate: 1500000 stands for 1.5 GHz.
  int clockRate;
  std::size_t totalConstMem;
  int major;
  int minor;
  std::size_t textureAlignment;
  std::size_t texturePitchAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int maxTexture1D;
  int maxTexture2D[2];
  int maxTexture3D[3];
  std::size_t surfaceAlignment;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  int streamPrioritiesSupported;
  int globalL1CacheSupported;
  int localL1CacheSupported;
  std::size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int hostNativeAtomicSupported;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int canUseHostPointerForRegisteredMem;
  int cooperativeLaunch;
  // The larger bound that a kernel reaches only after raising its dynamic shared memory attribute;
  // sharedMemPerBlock is the one that holds without it.
  std::size_t sharedMemPerBlockOptin;
  int maxBlocksPerMultiProcessor;
  // This struct has fewer fields than the toolkit's and so another layout. Fill and read it by
  // name, and don't pass it to objects compiled against the toolkit's headers.
  std::size_t reservedSharedMemPerBlock;
};

/// cudaLimitStackSize sizes the stacks of the emulated threads of later
/// launches (never below the default, which runs a 96 KiB local array);
/// the other limits are kept and read back.
enum cudaLimit {
  // Zero is a real limit here, so a zeroed cudaLimit names the stack size rather than nothing. The
  // values run from 0 to 5 without a gap, so a table of six can be indexed by them once the number
  // has been checked.
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02,
  cudaLimitDevRuntimeSyncDepth = 0x03,
  cudaLimitDevRuntimePendingLaunchCount = 0x04,
  cudaLimitMaxL2FetchGranularity = 0x05,
};

// No member has a default, so a local variable holds indeterminate values until it is filled;
// initialise it with {} to start from zeros.
struct cudaFuncAttributes {
  std::size_t sharedSizeBytes;
  std::size_t constSizeBytes;
  std::size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  // An int, unlike sharedSizeBytes: comparing the two converts this one to unsigned, and a
  // negative value would become a huge size.
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

// Row r starts r * pitch bytes after ptr, so the arithmetic has to go through a char pointer. With
// a pitch of 512, row 3 starts at byte 1536 even when a row of 100 floats uses only 400 bytes. In
// a volume, slice z starts at z * pitch * ysize: with ysize 10, slice 1 is at byte 5120. The last
// three members have one type, so a swapped order in an initialiser compiles.
struct cudaPitchedPtr {
  void* ptr;
  std::size_t pitch;
  std::size_t xsize;
  std::size_t ysize;
};

// Zero means memory the runtime doesn't know, such as a plain malloc, so a zeroed result already
// describes an ordinary host pointer.
enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3,
};

// Read type first: it decides what the other members mean. Memory may be reachable from one side
// only, so test devicePointer or hostPointer for null before using it.
struct cudaPointerAttributes {
  cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
};

// For linear memory the width is in bytes, while height and depth count rows and slices. Storage
// follows the pitch rather than the width: 10 rows and 4 slices at a pitch of 512 take 20480
// bytes. A zero in any member makes the region empty.
struct cudaExtent {
  std::size_t width;
  std::size_t height;
  std::size_t depth;
};

#endif  // KELCU_HOSTEMU_TOOLKIT

// Stands after the #endif because both configurations need it: the toolkit declares it in
// cuda_runtime_api.h, which is kept out above, whereas cudaHostFn_t comes with its plain type
// headers. Unlike that type, this one also receives the stream and a status. The stream may be
// null or one of the special handles, so a callback must not assume it points to an object.
typedef void(CUDART_CB* cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status, void* userData);
