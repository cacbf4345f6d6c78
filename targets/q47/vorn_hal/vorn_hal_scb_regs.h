#pragma once

// Cortex-M4 System Control Block.
#define SCB_ICSR 0xE000ED04u
#define SCB_ICSR_PENDSVSET (1u << 28)
#define SCB_ICSR_PENDSTSET (1u << 26)
#define SCB_ICSR_VECTACTIVE_MASK 0x1FFu
#define SCB_VTOR 0xE000ED08u
#define SCB_AIRCR 0xE000ED0Cu
#define SCB_AIRCR_PRIGROUP_SHIFT 8u
#define SCB_AIRCR_PRIGROUP_MASK (7u << 8)
#define SCB_AIRCR_VECTKEY (0x05FAu << 16)

// System handler priority bytes, one per exception from 4 (MemManage) on.
#define SCB_SHP(exception) (0xE000ED14u + (exception))
#define SCB_EXC_MEMMANAGE 4u
#define SCB_EXC_BUSFAULT 5u
#define SCB_EXC_USAGEFAULT 6u
#define SCB_EXC_SVCALL 11u
#define SCB_EXC_DEBUGMON 12u
#define SCB_EXC_PENDSV 14u
#define SCB_EXC_SYSTICK 15u

#define SCB_SHCSR 0xE000ED24u
#define SCB_SHCSR_USGFAULTENA (1u << 18)
#define SCB_SHCSR_BUSFAULTENA (1u << 17)
#define SCB_SHCSR_MEMFAULTENA (1u << 16)

// Configurable Fault Status: MemManage byte 0, BusFault byte 1, UsageFault
// half-word 2. Bits are cleared by writing 1.
#define SCB_CFSR 0xE000ED28u
#define SCB_CFSR_MSTKERR (1u << 4)
#define SCB_CFSR_MMARVALID (1u << 7)
#define SCB_CFSR_IBUSERR (1u << 8)
#define SCB_CFSR_PRECISERR (1u << 9)
#define SCB_CFSR_IMPRECISERR (1u << 10)
#define SCB_CFSR_UNSTKERR (1u << 11)
#define SCB_CFSR_STKERR (1u << 12)
#define SCB_CFSR_LSPERR (1u << 13)
#define SCB_CFSR_BFARVALID (1u << 15)
#define SCB_CFSR_UNDEFINSTR (1u << 16)
#define SCB_CFSR_INVSTATE (1u << 17)
#define SCB_CFSR_INVPC (1u << 18)
#define SCB_CFSR_NOCP (1u << 19)
#define SCB_CFSR_UNALIGNED (1u << 24)
#define SCB_CFSR_DIVBYZERO (1u << 25)
#define SCB_HFSR 0xE000ED2Cu
#define SCB_HFSR_FORCED (1u << 30)
#define SCB_MMFAR 0xE000ED34u
#define SCB_BFAR 0xE000ED38u

// Debug Halting Control and Status: C_DEBUGEN says a debugger is attached.
#define SCB_DHCSR 0xE000EDF0u
#define SCB_DHCSR_C_DEBUGEN (1u << 0)
