// The plain forms: each forwards to its _M twin with the default context.

#include "Internal.h"

extern "C" {

// Strips the parentheses around a macro's argument list so the arguments can follow the context
// pointer inside the call.
#define PIM_TWIN_UNPAREN(...) __VA_ARGS__
// Defines the plain function with the given return type and parameters; its body calls the _M
// function with the address of allocatedBlock put before the forwarded arguments.
#define PIM_TWIN(ret, name, params, args)                                                                    \
    ret name params                                                                                          \
    {                                                                                                        \
        return name##_M(&allocatedBlock, PIM_TWIN_UNPAREN args);                                             \
    }
// Form for functions without parameters, where PIM_TWIN would leave a trailing comma after the
// context pointer.
#define PIM_TWIN0(ret, name)                                                                                 \
    ret name(void)                                                                                           \
    {                                                                                                        \
        return name##_M(&allocatedBlock);                                                                    \
    }
#include "Pim/PimTwins.h"

// Written by hand instead of listed in the twin header, because it always passes 1 as the third
// argument.
PimResult ChromaOpenUSBCalibrator(char* version)
{
    return ChromaOpenUSBCalibrator_M(&allocatedBlock, version, 1);
}

} // extern "C"
