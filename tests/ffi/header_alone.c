/* The public header compiles alone as strict C11. */
#include "quenlaris.h"

int ql_header_alone_c(void) { return (int)sizeof(QlHostEvent); }
