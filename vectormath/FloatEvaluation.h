#pragma once

#include <cfloat>

// Every result of this toolkit is pinned down to float rounding: a product or sum of floats
// must be rounded to float where the source writes it, not carried in a wider type (as x87
// arithmetic does, FLT_EVAL_METHOD 2), or images would change silently. Such a build is
// refused here, in the one header every vector and matrix includes.
static_assert(FLT_EVAL_METHOD == 0,
              "float arithmetic must be evaluated in float (FLT_EVAL_METHOD == 0); build for "
              "SSE or a similar unit");
