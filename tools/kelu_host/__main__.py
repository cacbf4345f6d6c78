import signal
import sys

# As the launcher tools/kelu-host: an interrupt while the modules load ends the tool with one line.
try:
    from .cli import main

    sys.exit(main())
except KeyboardInterrupt:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stderr.write("kelu-host: interrupted\n")
    sys.exit(130)
