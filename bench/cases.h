// The benchmark groups. Each measures the library and its plain-socket
// baseline in the same run, against the same simulated printer, and adds
// its rows (and notes) to the table. False when a group could not run.
#ifndef WPLXNET_BENCH_CASES_H_
#define WPLXNET_BENCH_CASES_H_

#include "bench/harness.h"

namespace bench {

// Every group's simulated printers take their own address in
// 127.0.12.0/24; the scan works in namespaces on 198.51.100.0/24.
bool RunRoundTrip(const Options& options, Table* table);
bool RunDataWrite(const Options& options, Table* table);
bool RunWaiting(const Options& options, Table* table);
bool RunAddressCache(const Options& options, Table* table);
bool RunUnicastScan(const Options& options, Table* table);

}  // namespace bench

#endif  // WPLXNET_BENCH_CASES_H_
