; The peer installer of the silent-install benchmark: the payload's files, per user, solid LZMA
; with a 64 MiB dictionary. makensis -DSOURCE=<folder of the files> -DOUTFILE=<installer.exe>.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
SetCompressorDictSize 64
RequestExecutionLevel user
SilentInstall silent
Name "QORA bench peer"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\QORA-nsis-bench"

Section
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}\*.*"
SectionEnd
