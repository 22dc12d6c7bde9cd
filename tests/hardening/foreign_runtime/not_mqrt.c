/* A libmqrt.so that is not the queuing runtime: it has the right file name
 * and none of the four calls, as an unrelated library of that name found
 * first on LD_LIBRARY_PATH would. */
int not_a_queuing_runtime(void) {
    return 0;
}
