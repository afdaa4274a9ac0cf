#pragma once

// Building blocks the effect modules embed as members and drive from their own prepare, reset
// and process, one header per family under dsp/. The arithmetic (float or double) and the order
// of every step are part of each block's contract: modules are expected to produce the same
// samples on every build, which is also why the build never fuses multiply-adds.

#include "effects/dsp/Conventions.h"
#include "effects/dsp/DelayLine.h"
#include "effects/dsp/Filters.h"
#include "effects/dsp/Flush.h"
#include "effects/dsp/Interpolators.h"
#include "effects/dsp/Random.h"
#include "effects/dsp/Smoothers.h"
