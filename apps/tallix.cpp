// tallix, the flow monitor (see tallix_app.h).
#include "tallix_app.h"

int main(int argc, char **argv) { return tallix_main(argc, argv); }
