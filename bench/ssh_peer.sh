# The OpenSSH peer of the benchmarks (sourced): a private sshd that admits one key and allows
# remote forwards only, and the options of the ssh that makes them.
#   ssh_peer_files FOLDER PORT   host and user keys, authorized_keys and sshd_config in FOLDER, for an
#                                sshd on 127.0.0.1:PORT; run it as /usr/sbin/sshd -D -e -f FOLDER/sshd_config
#   ssh_forward_options FOLDER   the ssh options that go with it (the user key, no host checks)
ssh_peer_files() {
  local folder=$1 port=$2
  ssh-keygen -q -t ed25519 -N '' -f "$folder/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$folder/user_key"
  cp "$folder/user_key.pub" "$folder/authorized_keys"
  cat >"$folder/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $folder/host_key
AuthorizedKeysFile $folder/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding remote
PidFile none
Ciphers aes256-gcm@openssh.com
CONF
  mkdir -p /run/sshd  # sshd's privilege-separation folder
}

ssh_forward_options() {
  echo -N -F /dev/null -i "$1/user_key" -c aes256-gcm@openssh.com -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes
}
