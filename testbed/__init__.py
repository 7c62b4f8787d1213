"""The project's test bed: the sandbox (testbed.sandbox), where the updater
runs on this machine without reaching it, and the emulated board
(testbed.board), a separate ARM machine under qemu-system-arm. The tests in
tests/, the benchmarks in bench/ and the scripts in scripts/ import it by
name, with the repository's root on the module path (the scripts set it)."""
