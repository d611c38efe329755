/* calbench: calibrates a batch of electronic energy meters on a test bench. */
#include "control/startup.h"

int main(int argc, char **argv)
{
    return calbench_main(argc, argv);
}
