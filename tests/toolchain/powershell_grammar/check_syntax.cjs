// Parses PowerShell script files with the tree-sitter PowerShell grammar and
// reports every syntax error. Exit code: 0 all files parse, 1 a file has a
// syntax error, 2 the grammar or a file could not be loaded.
//   node check_syntax.cjs <script.ps1>...
'use strict';

const fs = require('fs');
const path = require('path');
const v8 = require('v8');

// The grammar is a 1 MB WebAssembly module. V8 would recompile it with its
// optimizing tier in the background, and the process would wait seconds for
// that before exiting; the baseline compiler alone parses these scripts at once.
v8.setFlagsFromString('--liftoff-only');

async function main(files) {
  let Parser, Language;
  try {
    ({ Parser, Language } = require('web-tree-sitter'));
    await Parser.init();
  } catch (e) {
    console.error(`cannot load web-tree-sitter (run npm ci in ${__dirname}): ${e.message}`);
    return 2;
  }
  const wasm = path.join(path.dirname(require.resolve('tree-sitter-powershell/package.json')),
                         'tree-sitter-powershell.wasm');
  const parser = new Parser();
  parser.setLanguage(await Language.load(wasm));

  let status = 0;
  for (const file of files) {
    let text;
    try {
      text = fs.readFileSync(file, 'latin1');
    } catch (e) {
      console.error(`${file}: ${e.message}`);
      return 2;
    }
    const tree = parser.parse(text);
    const problems = [];
    const visit = (node) => {
      if (node.isError || node.isMissing) {
        const where = `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
        problems.push(`${where} ${node.isMissing ? 'missing ' + node.type : 'unexpected ' +
                                                   JSON.stringify(node.text.slice(0, 40))}`);
      }
      if (node.hasError) for (const child of node.children) visit(child);
    };
    visit(tree.rootNode);
    if (problems.length > 0) {
      status = 1;
      for (const problem of problems) console.log(`${file}:${problem}`);
    }
  }
  return status;
}

main(process.argv.slice(2)).then((code) => process.exit(code), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(2);
});
