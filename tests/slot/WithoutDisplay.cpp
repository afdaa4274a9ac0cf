// The slot tests show no window.
#include "SlotSupport.h"

const slottest::WithoutDisplay withoutDisplay;
