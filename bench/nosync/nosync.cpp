// Loaded into krandle-cli by krandle_bench (LD_PRELOAD) for one column of P1 only:
// fsync and fdatasync do nothing, so the table can show how much of the time is the
// syncing that makes every issued certificate survive a power cut. Never shipped.
extern "C" int fsync(int) {
    return 0;
}
extern "C" int fdatasync(int) {
    return 0;
}
