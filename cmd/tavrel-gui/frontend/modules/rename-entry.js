// The folder window's rename of a repository on this computer only: the
// form reads the name through the dashboard bridge and saves it there; the
// daemon and the server keep the repository's own name.
import { GUIService } from './bindings.js';
import { t } from './i18n.js';

export const maxNameLength = 120;

// A name the form may save: at most 120 characters, no control character.
export function validName(value) {
  return [...value].length <= maxNameLength && !/[\u0000-\u001f\u007f]/.test(value);
}

// form: {root, input, own, restore, save, cancel}; notify(title, message).
export function createRenameEntry(form, notify) {
  let context = null;
  const close = () => {
    form.root.hidden = true;
    context = null;
  };
  async function save(value) {
    const name = value.trim();
    if (!validName(name)) {
      notify(t('rename.failed'), t('rename.invalid'));
      return;
    }
    try {
      await GUIService.RenameRepository(context.server_id, context.repo_id, name);
      notify(t('rename.saved'), '');
      close();
    } catch (error) {
      notify(t('rename.failed'), String(error?.message ?? error));
    }
  }
  form.save.addEventListener('click', () => context && save(form.input.value));
  form.restore.addEventListener('click', () => context && save(''));
  form.cancel.addEventListener('click', close);
  form.root.addEventListener('submit', (event) => {
    event.preventDefault();
    if (context) save(form.input.value);
  });
  return {
    isOpen: () => context !== null,
    close,
    // Drops the form when the window shows another repository.
    follow(shown) {
      if (context && (shown.server_id !== context.server_id || shown.repo_id !== context.repo_id)) close();
    },
    async open(shown) {
      const naming = await GUIService.RepositoryNaming(shown.server_id, shown.repo_id);
      context = { server_id: shown.server_id, repo_id: shown.repo_id };
      form.input.maxLength = maxNameLength;
      form.input.value = String(naming?.name ?? '');
      form.own.textContent = t('rename.own', { name: String(naming?.own_name ?? '') });
      form.restore.hidden = naming?.custom !== true;
      form.root.hidden = false;
      form.input.focus();
    },
  };
}
