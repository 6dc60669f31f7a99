#!/usr/bin/env bash
# Makes sure 32-bit wine can start.  Some kernels run no 32-bit Linux programs
# ("32-bit emulation disabled"); 32-bit wine then runs through qemu's user-mode i386
# emulator, registered with the kernel's binfmt_misc.  Exits non-zero when 32-bit wine
# cannot be made to start.
set -u
# qemu reserves the guest's address space up front (wine needs it; see cmake/wine-run.sh.in).
export QEMU_RESERVED_VA="${QEMU_RESERVED_VA:-0xf7000000}"
probe() { /usr/lib/wine/wine --version >/dev/null 2>&1; }
binfmt=/proc/sys/fs/binfmt_misc
if [ -e $binfmt/norvex-i386 ]; then
  probe || exit 1
  echo emulated
  exit 0
fi
probe && { echo native; exit 0; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! command -v qemu-i386 >/dev/null; then
  echo "installing qemu-user for 32-bit wine" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends qemu-user >/dev/null || exit 1
fi
if [ ! -e $binfmt/register ]; then
  $SUDO mount -t binfmt_misc binfmt_misc $binfmt || exit 1
fi
if [ ! -e $binfmt/norvex-i386 ]; then
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":norvex-i386:M::${magic}:${mask}:$(command -v qemu-i386):" | $SUDO tee $binfmt/register >/dev/null || exit 1
fi
probe || exit 1
echo emulated
