/*
 * Holds one process-wide flag, set on the first call and changeable afterwards.
 */
#include "tools/cli/WideVectors.h"

namespace cli
{
bool& wideVectors()
{
#ifdef TARMENO_WIDE_VECTORS
    static bool wide = __builtin_cpu_supports ("avx2");
#else
    static bool wide = false;
#endif
    return wide;
}
}   // namespace cli
