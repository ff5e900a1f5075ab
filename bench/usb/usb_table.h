#pragma once
// The USB rows of the closing table.
#include "support/bench_main.h"

namespace qor_bench {

void build_usb_table(const Results& results, ResultTable& table);

}  // namespace qor_bench
