#!/usr/bin/perl
# Proves that register access through the primitives costs nothing. Each function of zero_cost.cpp must
# reach its register with exactly one load and one store at the expected absolute address, call
# nothing, and do the same operations, in no more instructions, as its plain C twin (name_c).
#   check_zero_cost.pl OBJDUMP OBJECT
# (perl-base is part of every Debian system.)
use strict;
use warnings;

my ($objdump, $object) = @ARGV;
die "usage: $0 OBJDUMP OBJECT\n" unless defined $object;

# function => address of the register it works on
my @expected = (
  [pin_assign        => 0x40021414],  # Out<PF_6> = 1: PF6 high in port F's ODR
  [register_bitclear => 0x40021414],
  [register_bitset   => 0x40021414],
  [hw_register_write => 0xE000E014],  # SysTick reload value
  [hw_register_field => 0xE000E010],  # SysTick control, bits 1..0
);

# function name => [[address, mnemonic, operands], ...]
my %functions;
my $current;
for (`"$objdump" -d --no-show-raw-insn "$object"`) {
  if (/^[0-9a-f]+ <(\w+)>:$/) {
    $current = $functions{$1} = [];
  } elsif ($current && /^\s*([0-9a-f]+):\t(\S+)\s*([^@]*?)\s*(?:@.*)?$/) {
    push @$current, [hex($1), $2, $3];
  }
}
die "no functions in $object\n" unless %functions;

sub instructions { grep { $_->[1] ne '.word' && $_->[1] ne 'nop' } @{$_[0]} }

# The operations with every constant address folded into its memory operand: loading the address from
# the literal pool or moving it into a register disappears, and "[r2, #20]" with r2 = 0x40021400 reads
# "[0x40021414]". Thumb-2 width suffixes (.w, .n) are dropped.
sub signature {
  my ($body) = @_;
  my %literal = map { $_->[0] => hex($_->[2]) } grep { $_->[1] eq '.word' } @$body;
  my (%value, @ops);
  for (instructions($body)) {
    my ($at, $op, $args) = @$_;
    $op =~ s/\.[wn]$//;
    if ($op eq 'ldr' && $args =~ /^(r\d+), \[pc, #(\d+)\]$/) {
      $value{$1} = $literal{(($at + 4) & ~3) + $2};
    } elsif ($op =~ /^movw?$/ && $args =~ /^(r\d+), #(\d+)$/) {
      $value{$1} = $2;
    } elsif ($op eq 'movt' && $args =~ /^(r\d+), #(\d+)$/) {
      $value{$1} = ($value{$1} // 0) % 65536 + $2 * 65536;
    } else {
      $args =~ s/\[(r\d+)(?:, #(\d+))?\]/exists $value{$1} ? sprintf("[0x%08x]", $value{$1} + ($2 \/\/ 0)) : $&/e;
      push @ops, "$op $args";
    }
  }
  return @ops;
}

my $failures = 0;
for (@expected) {
  my ($name, $address) = @$_;
  my ($mine, $twin) = ($functions{$name}, $functions{"${name}_c"});
  die "$name or ${name}_c missing from $object\n" unless $mine && $twin;
  my @ops = signature($mine);
  my $target = sprintf("[0x%08x]", $address);
  my @problems;
  my @loads = grep { /^ldr/ } @ops;
  my @stores = grep { /^str/ } @ops;
  push @problems, "not exactly one load and one store at $target"
    unless @loads == 1 && @stores == 1 && index($loads[0], $target) > 0 && index($stores[0], $target) > 0;
  push @problems, "calls or branches"
    if grep { /^(b|bl|blx|cbz|cbnz|b(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)) / || /^bx (?!lr$)/ } @ops;
  push @problems, "other operations than its plain C twin" unless join("\n", @ops) eq join("\n", signature($twin));
  my ($count, $twinCount) = (scalar(instructions($mine)), scalar(instructions($twin)));
  push @problems, "$count instructions, its plain C twin $twinCount" if $count > $twinCount;
  if (@problems) {
    $failures++;
    printf "FAIL %s: %s\n", $name, join("; ", @problems);
    printf "  %s:\n%s", $_, join("", map { sprintf("    %x: %s %s\n", @$_) } @{$functions{$_}}) for ($name, "${name}_c");
  } else {
    printf "ok   %-18s %d instructions, one load and one store at 0x%08x, as plain C\n", $name, $count, $address;
  }
}
exit($failures ? 1 : 0);
