// Threads the interpreter ends at exit (src/runtime/README.md says why it is done here).
//
// CPython 3.12 and 3.13 end a daemon thread that asks for the GIL back once finalisation has begun
// with pthread_exit(): a forced unwind through whatever native frames the thread is in. Running
// their clean-ups would touch Python objects without the GIL (beside the finalising interpreter)
// and end in std::terminate at the first noexcept frame. Every C++ frame of the runtime and of the
// modules names this function as its personality routine (CMake links them with
// `--wrap=__gxx_personality_v0`), so the unwind asks here before it runs anything of ours: the
// thread stops where it is, as 3.14 stops it inside CPython, and the ending process takes it.
#include <unistd.h>
#include <unwind.h>

#include "internal.hpp"

extern "C" {
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class cls,
                                                _Unwind_Exception* exc, _Unwind_Context* context);

VT_API _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class cls,
                                                       _Unwind_Exception* exc, _Unwind_Context* context) {
  // glibc's thread-ending unwind is the forced one of class 0. Reading the finalising flag takes
  // no lock and no thread state.
  if ((actions & _UA_FORCE_UNWIND) && cls == 0) [[unlikely]] {
#if PY_VERSION_HEX >= 0x030D0000
    bool finalizing = Py_IsFinalizing();
#else
    bool finalizing = _Py_IsFinalizing();
#endif
    if (finalizing) {
      for (;;) pause();  // as CPython's PyThread_hang_thread()
    }
  }
  return __real___gxx_personality_v0(version, actions, cls, exc, context);
}
}
