// The limiter lives in its header so that the conversion loop can inline it; compiling the
// header here keeps it self-contained.
#include "plugin/Limiter.h"
