"""scripts/chip-stacks' modules: the worst-case stack of every thread of the chip image.

elf: the linked image and its disassembly; compiler: the units' call graphs, prototypes and call types;
signatures: function types in one form; symbols: names; graph: the call graph; sites: what an indirect
call reaches; floats: the float rule; bound: the worst-case depth; threads: what runs and each thread's
bound; analysis: the build read into one graph; report: the table and the exit status.
"""
