"""Host side of the intercom link to the KELU Pane radio coprocessor.

The modules follow the link's layers: `crc` (the frame check), `frame` (the
1024-byte block, meta frames, message splitting), `channels` (channel ids and
names), `link` (connection, synchronisation, reader and writer threads,
per-channel queues, link state), `simulator` (starting kelu-sim), `buildinfo`
(the build's git hash) and `cli` with one module per verb under `verbs`.
`daemon` serves the link to clients over host.sock, with `policy` (owned
channels, kept messages) and `rundirs` (run folders, `current`); `client` is
the library every verb on the daemon is built on. Channel clients over a bare
Link go under `clients`, one module per channel.
"""
