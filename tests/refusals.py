"""What the command-line tools' tests share: a bad input is refused in one
line on standard error, the usage after it where the input's form was
wrong, nothing on standard output, and status 2."""


def assert_each_refused(test, run, cases, usage):
    """Each (args, message, with_usage) of cases, as run(*args) answers it:
    (status, standard output, standard error)."""
    for args, message, with_usage in cases:
        with test.subTest(args=[str(a) for a in args]):
            status, out, err = run(*args)
            test.assertEqual((status, out), (2, ""))
            test.assertEqual(err.splitlines(),
                             [message] + (usage.splitlines() if with_usage else []))
