"""One module per kelu-host verb."""
