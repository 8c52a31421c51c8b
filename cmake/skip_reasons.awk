# Prints why each skipped test was skipped, from ctest's log of the run in
# the directory dir: ctest names a skipped test but drops what GoogleTest
# said about it.  While ctest still runs (it calls this after the tests)
# the log is LastTest.log.tmp, renamed to LastTest.log at the very end.
BEGIN {
	path = dir "/LastTest.log.tmp"
	if ((getline line < path) < 0)
		path = dir "/LastTest.log"
	close(path)
	while ((getline line < path) > 0) {
		if (line ~ /: Skipped$/) {
			reason = ""
			inside = 1
		} else if (inside && line ~ /^\[  SKIPPED \] /) {
			if (!shown++)
				print "Why tests were skipped:"
			split(line, field, " ")
			print "\t" field[4] ": " reason
			inside = 0
		} else if (inside && line != "") {
			reason = reason (reason == "" ? "" : " ") line
		}
	}
}
