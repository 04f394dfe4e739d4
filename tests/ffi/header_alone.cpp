// The public header compiles alone as C++.
#include "quenlaris.h"

int ql_header_alone_cpp() { return static_cast<int>(sizeof(QlHostEvent)); }
