// The -urltest mode: one JSON request per input line, one {"id", "milliseconds"} answer per
// request on standard output, requests served concurrently, exit when the input ends.
#pragma once

namespace velmo::node {

int runProber();

}  // namespace velmo::node
