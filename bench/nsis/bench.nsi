; The peer installer of the silent-install benchmark: the payload's files, per user, solid LZMA
; with a 64 MiB dictionary. makensis -DSOURCE=<folder of the files> -DOUTFILE=<installer.exe>.
; With -DUNINSTALLER=<name> it also writes an uninstaller of that name into the folder, which
; removes the whole folder (the many-files benchmark's peer).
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
!ifdef UNINSTALLER
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
!endif
SectionEnd
!ifdef UNINSTALLER
SilentUnInstall silent

Section "Uninstall"
  RMDir /r "$INSTDIR"
SectionEnd
!endif
