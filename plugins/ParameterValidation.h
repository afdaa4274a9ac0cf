#pragma once

#include "plugins/Parameter.h"

/** Checks a parameter against the rules of its type and reports each broken rule through
    vantrel::internalEffectsCheck. Nothing is refused: a load goes on whatever this finds. */
void validateParameter (const Parameter& parameter);
