// The engine's console entry point: serves JSON-RPC lines on standard input.
#include <cstdio>

#include "qvn_apis.h"

int main() { end_service(run_request_loop(stdin)); }
