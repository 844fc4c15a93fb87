// A page script that tells whether the web process runs JavaScriptCore with its JIT.
#pragma once

namespace velmo {

// Validates a WebAssembly module whose one function returns a SIMD constant: JavaScriptCore
// accepts SIMD only while its JIT is on, so this is true with the JIT and false without.
inline constexpr const char* kJitProbeScript =
    "WebAssembly.validate(new Uint8Array([0,97,115,109,1,0,0,0,1,5,1,96,0,1,123,3,2,1,0,10,22,1,"
    "20,0,253,12,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,11]))";

}  // namespace velmo
