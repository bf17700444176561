"""The program of the report that found the crash, laid out but otherwise unchanged: daemon
threads inside sum_as_string, in an __index__ that sleeps, when the main thread finishes
(test_thread_exit.py)."""

import threading
import time

import qelt


class Sleepy:
    def __index__(self):
        time.sleep(0.01)
        return 1


def worker():
    while True:
        qelt.sum_as_string(Sleepy(), 1)


for _ in range(4):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.2)
