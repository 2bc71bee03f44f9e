"""Without the shared test data the suite says how many tests it skipped and where the data
was looked for; under CI the same absence fails."""

import os
import re
import subprocess
import sys

from conftest import REPO, SHARED_VARIABLE


def run_without_shared_data(tmp_path, ci: bool) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, SHARED_VARIABLE: str(tmp_path)}
    env.pop("CI", None)
    if ci:
        env["CI"] = "true"
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "tests/python/test_select.py"],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=300)


def test_the_summary_counts_the_tests_skipped_for_want_of_shared_data(tmp_path):
    done = run_without_shared_data(tmp_path, ci=False)
    assert done.returncode == 0, done.stdout
    skipped = int(re.search(r"(\d+) skipped", done.stdout.splitlines()[-1]).group(1))
    assert skipped > 0
    assert (f"{skipped} tests were skipped for want of the shared test data, looked for in "
            f"{tmp_path.resolve()} (the folder 'shared' beside the checkout, or "
            f"${SHARED_VARIABLE}); missing: corpus/ and corpus-edition3/. See the README's "
            "Development section.") in done.stdout.splitlines()


def test_under_ci_missing_shared_data_fails(tmp_path):
    done = run_without_shared_data(tmp_path, ci=True)
    assert done.returncode == 1, done.stdout
    assert "skipped for want of the shared test data" not in done.stdout
    assert f"the SYNOP file is missing at {tmp_path.resolve()}" in done.stdout
